#include "farlo/datagram_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace farlo {
namespace {

struct Client {
  std::string name;
};
using Queue = DatagramQueue<Client>;

bool Put(Queue& queue, const std::shared_ptr<Client>& client, const std::string& payload) {
  return queue.Put(client, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

// What a load holds, as "client:payload", or "close client" / "close" for the orders.
std::vector<std::string> Contents(const Queue::Load& load) {
  std::vector<std::string> out;
  for (const auto& item : load.items) {
    const std::string name = item.target ? item.target->name : "";
    if (item.close) {
      out.push_back(item.target ? "close " + name : "close");
    } else {
      out.push_back(name + ":" + std::string(reinterpret_cast<const char*>(load.Data(item)), item.length));
    }
  }
  return out;
}

TEST(DatagramQueueTest, HandsOverInOrderAndWakesOnlyAnIdleConsumer) {
  Queue queue(16, 1024);
  auto a = std::make_shared<Client>(Client{"a"});
  auto b = std::make_shared<Client>(Client{"b"});
  Queue::Load load;

  EXPECT_FALSE(queue.Publish()) << "nothing put, nothing to wake for";
  ASSERT_TRUE(Put(queue, a, "one"));
  ASSERT_TRUE(Put(queue, b, ""));
  EXPECT_TRUE(queue.Publish());
  ASSERT_TRUE(Put(queue, a, "two"));
  queue.PutClose(b);
  EXPECT_FALSE(queue.Publish()) << "the consumer is already awake";

  ASSERT_TRUE(queue.Take(load));
  EXPECT_EQ(Contents(load), (std::vector<std::string>{"a:one", "b:", "a:two", "close b"}));
  EXPECT_FALSE(queue.Take(load));
  EXPECT_TRUE(load.items.empty());

  queue.PutClose(nullptr);
  EXPECT_TRUE(queue.Publish()) << "a consumer that found nothing is woken again";
  ASSERT_TRUE(queue.Take(load));
  EXPECT_EQ(Contents(load), (std::vector<std::string>{"close"}));
}

TEST(DatagramQueueTest, RefusesDatagramsBeyondItsLimitsButNeverAnOrderToClose) {
  auto a = std::make_shared<Client>(Client{"a"});
  Queue::Load load;

  Queue byCount(2, 1024);
  ASSERT_TRUE(Put(byCount, a, "1"));
  ASSERT_TRUE(byCount.Publish());
  ASSERT_TRUE(Put(byCount, a, "2"));
  EXPECT_FALSE(Put(byCount, a, "3")) << "published and staged datagrams both count";
  byCount.PutClose(a);
  byCount.Publish();
  ASSERT_TRUE(byCount.Take(load));
  EXPECT_EQ(Contents(load), (std::vector<std::string>{"a:1", "a:2", "close a"}));
  EXPECT_TRUE(Put(byCount, a, "4")) << "taking makes room again";

  Queue byBytes(16, 8);
  ASSERT_TRUE(Put(byBytes, a, "12345"));
  EXPECT_FALSE(Put(byBytes, a, "6789"));
  EXPECT_TRUE(Put(byBytes, a, "678"));
}

// One thread puts numbered datagrams, waiting for room whenever the queue is full; another takes
// them whenever it is woken. Every datagram arrives once and in order, so the consumer was never
// left asleep with work queued.
TEST(DatagramQueueTest, ThreadsHandOverEveryDatagramInOrder) {
  constexpr std::uint32_t kDatagrams = 50000;
  constexpr std::uint32_t kPerBatch = 32;
  Queue queue(256, 1 << 16);
  auto client = std::make_shared<Client>(Client{"c"});

  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  bool finished = false;
  std::vector<std::uint32_t> taken;
  auto wake = [&] {
    std::lock_guard lock(mutex);
    ++wakes;
    woken.notify_one();
  };

  std::thread consumer([&] {
    Queue::Load load;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        woken.wait(lock, [&] { return wakes > 0 || finished; });
        if (wakes == 0) return;
        --wakes;
      }
      while (queue.Take(load)) {
        for (const auto& item : load.items) {
          std::uint32_t number;
          std::memcpy(&number, load.Data(item), sizeof number);
          taken.push_back(number);
        }
      }
    }
  });

  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool stuck = false;
  for (std::uint32_t number = 0; number < kDatagrams && !stuck; ++number) {
    while (!queue.Put(client, reinterpret_cast<const std::uint8_t*>(&number), sizeof number)) {
      if (queue.Publish()) wake();
      if (std::chrono::steady_clock::now() > giveUp) {
        stuck = true;
        break;
      }
      std::this_thread::yield();
    }
    if (number % kPerBatch == kPerBatch - 1 && queue.Publish()) wake();
  }
  if (queue.Publish()) wake();
  {
    std::lock_guard lock(mutex);
    finished = true;
    woken.notify_one();
  }
  consumer.join();

  ASSERT_FALSE(stuck) << "the queue stayed full: a published load was never taken";
  ASSERT_EQ(taken.size(), kDatagrams);
  for (std::uint32_t number = 0; number < kDatagrams; ++number) ASSERT_EQ(taken[number], number);
}

}  // namespace
}  // namespace farlo
