/*
 * Checks on Linux which CPUs the threads of EventLoops may run on. With one loop per available CPU
 * each is bound to a different one, and with one loop more they keep the mask the test itself runs
 * with. LoopMasks collects the masks for both tests by posting a read to each loop.
 */
#include "farlo/loop/event_loops.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include <asio/post.hpp>

#include "platform/system.hpp"
#include "support/wait_until.hpp"

namespace farlo {
namespace {

#if defined(__linux__)
// The CPUs each loop's thread may run on, read on the loop itself.
std::vector<cpu_set_t> LoopMasks(std::size_t count) {
  EventLoops loops(count);
  loops.Start();
  std::vector<cpu_set_t> masks(count);
  std::atomic<std::size_t> read{0};
  for (std::size_t i = 0; i < count; ++i) {
    asio::post(loops.At(i), [&masks, &read, i] {
      CPU_ZERO(&masks[i]);
      sched_getaffinity(0, sizeof masks[i], &masks[i]);
      // Counted after the mask is written, so a full count means they are all filled in.
      read.fetch_add(1);
    });
  }
  EXPECT_TRUE(test_support::WaitUntil([&] { return read.load() == count; }));
  loops.Stop();
  return masks;
}

TEST(EventLoopsTest, ALoopPerCpuKeepsEachLoopOnACpuOfItsOwn) {
  const unsigned cpus = platform::AvailableCpuCount();
  cpu_set_t used;
  CPU_ZERO(&used);
  for (const cpu_set_t& mask : LoopMasks(cpus)) {
    EXPECT_EQ(CPU_COUNT(&mask), 1);
    CPU_OR(&used, &used, &mask);
  }
  // Masks of one CPU each can add up to `cpus` only if no two are the same.
  EXPECT_EQ(CPU_COUNT(&used), static_cast<int>(cpus));
}

TEST(EventLoopsTest, MoreLoopsThanCpusAreLeftWhereTheSystemPutsThem) {
  cpu_set_t process;
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  for (const cpu_set_t& mask : LoopMasks(platform::AvailableCpuCount() + 1)) {
    EXPECT_TRUE(CPU_EQUAL(&mask, &process));
  }
}
#endif

}  // namespace
}  // namespace farlo
