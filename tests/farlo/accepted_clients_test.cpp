#include "farlo/accepted_clients.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <thread>
#include <vector>

namespace farlo {
namespace {

TEST(AcceptedClientsTest, AsksForATakeOnlyWhenTheFirstClientArrives) {
  AcceptedClients clients;
  EXPECT_TRUE(clients.Put(10));
  EXPECT_FALSE(clients.Put(11));
  EXPECT_FALSE(clients.Put(12));
  std::vector<int> taken{99};
  clients.TakeAll(taken);
  EXPECT_EQ(taken, (std::vector<int>{10, 11, 12}));
  clients.TakeAll(taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(clients.Put(13));  // a take emptied the list, so the next client asks again
  clients.TakeAll(taken);
  EXPECT_EQ(taken, (std::vector<int>{13}));
}

TEST(AcceptedClientsTest, CountsTheClientsWaiting) {
  AcceptedClients clients;
  EXPECT_EQ(clients.Waiting(), 0u);
  clients.Put(10);
  clients.Put(11);
  EXPECT_EQ(clients.Waiting(), 2u);
  std::vector<int> taken;
  clients.TakeAll(taken);
  EXPECT_EQ(clients.Waiting(), 0u);
}

TEST(AcceptedClientsTest, ClosesClientsNeverTaken) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0) << errno;
  {
    AcceptedClients clients;
    clients.Put(ends[0]);
  }
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  close(ends[1]);
}

// One thread hands clients over while another takes them, as the accepting and serving loops do:
// every client arrives once, in order, and every run of clients is announced.
TEST(AcceptedClientsTest, HandsClientsAcrossThreadsInOrder) {
  constexpr int kClients = 50000;
  AcceptedClients clients;
  std::atomic<int> announcements{0};
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      if (clients.Put(i)) announcements.fetch_add(1);
    }
  });
  std::vector<int> all;
  std::vector<int> taken;
  int takes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (all.size() < kClients && std::chrono::steady_clock::now() < deadline) {
    // A take follows each announcement, as the posted take does on the serving loop.
    if (takes == announcements.load()) {
      std::this_thread::yield();
      continue;
    }
    ++takes;
    clients.TakeAll(taken);
    all.insert(all.end(), taken.begin(), taken.end());
  }
  acceptor.join();
  clients.TakeAll(taken);
  all.insert(all.end(), taken.begin(), taken.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace farlo
