/*
 * Checks how DatagramQueue hands datagrams from a producer to a consumer, first step by step in
 * one thread and then between two threads. Items go in by Put or PutClose and come out in the Load
 * that Take fills. The queue itself wakes nobody: Publish returns whether the consumer needs
 * waking, and Take reports through its second argument whether the producer asked for room with
 * AskForRoom. The caller acts on both answers, which the threaded test does with two counters
 * under one lock.
 */
#include "farlo/udp/datagram_queue.hpp"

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

// Takes without waiting for room.
bool Take(Queue& queue, Queue::Load& load) {
  // The flag is dropped here, so an answer to AskForRoom would be lost; the tests that ask for
  // room call Take directly.
  bool producerWaits = false;
  return queue.Take(load, producerWaits);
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
  // An empty payload is still an item of its own: it comes out as "b:", distinct from the order
  // "close b".
  ASSERT_TRUE(Put(queue, b, ""));
  EXPECT_TRUE(queue.Publish());
  ASSERT_TRUE(Put(queue, a, "two"));
  queue.PutClose(b);
  EXPECT_FALSE(queue.Publish()) << "the consumer is already awake";

  ASSERT_TRUE(Take(queue, load));
  EXPECT_EQ(Contents(load), (std::vector<std::string>{"a:one", "b:", "a:two", "close b"}));
  // A Take that finds nothing also clears what the last one left in the load, and from then on the
  // consumer counts as idle, so the next Publish asks for a wake.
  EXPECT_FALSE(Take(queue, load));
  EXPECT_TRUE(load.items.empty());

  queue.PutClose(nullptr);
  EXPECT_TRUE(queue.Publish()) << "a consumer that found nothing is woken again";
  ASSERT_TRUE(Take(queue, load));
  EXPECT_EQ(Contents(load), (std::vector<std::string>{"close"}));
}

TEST(DatagramQueueTest, RefusesDatagramsBeyondItsLimitsButNeverAnOrderToClose) {
  auto a = std::make_shared<Client>(Client{"a"});
  Queue::Load load;
  bool producerWaits = false;

  Queue byCount(2, 1024);
  ASSERT_TRUE(Put(byCount, a, "1"));
  ASSERT_TRUE(byCount.Publish());
  ASSERT_TRUE(Put(byCount, a, "2"));
  EXPECT_FALSE(Put(byCount, a, "3")) << "published and staged datagrams both count";
  byCount.PutClose(a);
  byCount.Publish();
  EXPECT_TRUE(byCount.AskForRoom()) << "a load waits to be taken";
  ASSERT_TRUE(byCount.Take(load, producerWaits));
  EXPECT_TRUE(producerWaits);
  EXPECT_EQ(Contents(load), (std::vector<std::string>{"a:1", "a:2", "close a"}));
  EXPECT_FALSE(byCount.AskForRoom()) << "nothing is left to take: there is room already";
  EXPECT_TRUE(Put(byCount, a, "4")) << "taking makes room again";
  byCount.Publish();
  ASSERT_TRUE(byCount.Take(load, producerWaits));
  EXPECT_FALSE(producerWaits) << "a request for room is answered once";

  // 5 bytes and 4 more would make 9, over the limit of 8; the refused datagram takes up nothing,
  // so 3 bytes still fit and fill the queue exactly.
  Queue byBytes(16, 8);
  ASSERT_TRUE(Put(byBytes, a, "12345"));
  EXPECT_FALSE(Put(byBytes, a, "6789"));
  EXPECT_TRUE(Put(byBytes, a, "678"));
}

// One thread puts numbered datagrams and, whenever the queue is full, sleeps until told of room;
// another takes them whenever it is woken, and tells of room when asked. Every datagram arrives
// once and in order, and neither thread is left asleep while the other waits for it.
TEST(DatagramQueueTest, ThreadsHandOverEveryDatagramInOrder) {
  constexpr std::uint32_t kDatagrams = 50000;
  constexpr std::uint32_t kPerBatch = 32;
  constexpr auto kDeadline = std::chrono::seconds(20);
  // 256 datagrams of 4 bytes are only 1024 bytes, so the limit on count is the one that stops the
  // producer.
  Queue queue(256, 1 << 16);
  auto client = std::make_shared<Client>(Client{"c"});

  // A count of wake-ups for each side, under one lock.
  std::mutex mutex;
  // Both sides wait on this one condition, each for its own counter, hence notify_all. The
  // counters keep a notice that comes before the other side has begun to wait.
  std::condition_variable changed;
  int consumerWakes = 0;
  int roomNotices = 0;
  bool finished = false;
  auto wakeConsumer = [&] {
    std::lock_guard lock(mutex);
    ++consumerWakes;
    changed.notify_all();
  };

  std::vector<std::uint32_t> taken;
  std::thread consumer([&] {
    Queue::Load load;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return consumerWakes > 0 || finished; });
        // Leaves only when no wake is pending, so the one from the last Publish is served even if
        // `finished` is already set.
        if (consumerWakes == 0) return;
        --consumerWakes;
      }
      bool producerWaits = false;
      // Takes until the queue is found empty, because Publish asks for no wake before that;
      // stopping sooner could leave datagrams behind with nobody told.
      for (bool any = true; any;) {
        any = queue.Take(load, producerWaits);
        for (const auto& item : load.items) {
          std::uint32_t number;
          std::memcpy(&number, load.Data(item), sizeof number);
          taken.push_back(number);
        }
        if (producerWaits) {
          std::lock_guard lock(mutex);
          ++roomNotices;
          changed.notify_all();
        }
      }
    }
  });

  bool stuck = false;
  for (std::uint32_t number = 0; number < kDatagrams && !stuck; ++number) {
    while (!queue.Put(client, reinterpret_cast<const std::uint8_t*>(&number), sizeof number)) {
      // What is staged must be published before sleeping, or the consumer might sleep too and
      // never make room. When AskForRoom returns false there is nothing left to take, so Put is
      // tried again at once.
      if (queue.Publish()) wakeConsumer();
      if (!queue.AskForRoom()) continue;
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, kDeadline, [&] { return roomNotices > 0; })) {
        stuck = true;
        break;
      }
      --roomNotices;
    }
    if (number % kPerBatch == kPerBatch - 1 && queue.Publish()) wakeConsumer();
  }
  // Batches end at 31, 63 and so on up to 49983; the 16 numbers after that do not fill a batch and
  // need this call.
  if (queue.Publish()) wakeConsumer();
  {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }
  // `taken` has no lock of its own; it is read only after the join.
  consumer.join();

  ASSERT_FALSE(stuck) << "the producer was never told of room";
  ASSERT_EQ(taken.size(), kDatagrams);
  for (std::uint32_t number = 0; number < kDatagrams; ++number) ASSERT_EQ(taken[number], number);
}

}  // namespace
}  // namespace farlo
