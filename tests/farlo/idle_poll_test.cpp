#include "farlo/idle_poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace farlo {
namespace {

using namespace std::chrono_literals;
using Clock = IdlePoll::Clock;

// The loop runs out of work `times` times, and each time work comes back `gap` later: found by
// looking while it is allowed to look, otherwise on waking from a sleep.
void RunDry(IdlePoll& idle, Clock::time_point& now, Clock::duration gap, int times = 64) {
  for (int i = 0; i < times; ++i) {
    const auto dry = now += 5us;
    while (idle.LookAgain(now) && now - dry < gap) now += 1us;
    now = dry + gap;
    idle.WorkFound(now);
  }
}

struct GapCase {
  const char* name;
  Clock::duration gap;
  bool looks;
};

class IdlePollGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(IdlePollGaps, LooksOnlyWhileWorkComesBackWithinTheMoment) {
  Clock::time_point now{};
  IdlePoll idle;
  RunDry(idle, now, GetParam().gap);
  EXPECT_EQ(idle.LookAgain(now += 5us), GetParam().looks);
}

INSTANTIATE_TEST_SUITE_P(Gaps, IdlePollGaps,
                         ::testing::Values(GapCase{"Soon", 3us, true}, GapCase{"JustWithin", IdlePoll::kLookFor - 1us, true},
                                           GapCase{"JustBeyond", IdlePoll::kLookFor, false},
                                           GapCase{"Late", 1ms, false}),
                         [](const ::testing::TestParamInfo<GapCase>& gapCase) { return std::string(gapCase.param.name); });

TEST(IdlePollTest, ALoopThatHasNotRunYetSleepsAtOnce) {
  IdlePoll idle;
  EXPECT_FALSE(idle.LookAgain(Clock::time_point{}));
}

TEST(IdlePollTest, ALookLastsNoLongerThanTheMoment) {
  Clock::time_point now{};
  IdlePoll idle;
  RunDry(idle, now, 3us);
  const auto dry = now += 5us;
  EXPECT_TRUE(idle.LookAgain(dry));
  EXPECT_TRUE(idle.LookAgain(dry + IdlePoll::kLookFor - 1us));
  EXPECT_FALSE(idle.LookAgain(dry + IdlePoll::kLookFor));
}

TEST(IdlePollTest, LooksThatRunOutSoonStopTheLooking) {
  Clock::time_point now{};
  IdlePoll idle;
  RunDry(idle, now, 3us);
  // Work now comes back only after the loop would have slept: it stops looking after a few of
  // these, and each of those looks still lasted no longer than the moment.
  int looked = 0;
  for (int i = 0; i < 64 && idle.LookAgain(now += 5us); ++i) {
    ++looked;
    const auto dry = now;
    while (idle.LookAgain(now)) now += 1us;
    EXPECT_EQ(now - dry, IdlePoll::kLookFor);
    now = dry + 10ms;
    idle.WorkFound(now);
  }
  EXPECT_GT(looked, 0);
  EXPECT_LT(looked, 16);
  // And a loop that gets busy again looks again.
  RunDry(idle, now, 3us);
  EXPECT_TRUE(idle.LookAgain(now += 5us));
}

TEST(IdlePollTest, WorkFoundWithoutRunningOutChangesNothing) {
  Clock::time_point now{};
  IdlePoll idle;
  RunDry(idle, now, 3us);
  for (int i = 0; i < 1000; ++i) idle.WorkFound(now += 1ms);
  EXPECT_TRUE(idle.LookAgain(now += 5us));
}

}  // namespace
}  // namespace farlo
