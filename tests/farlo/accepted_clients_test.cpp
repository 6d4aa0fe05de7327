#include "farlo/tcp/accepted_clients.hpp"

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

// A client known by its number, with a backend socket numbered after it.
AcceptedClient Numbered(int n) { return {n, n + 1000000, 0}; }

std::vector<int> Numbers(const std::vector<AcceptedClient>& clients) {
  std::vector<int> numbers;
  for (const AcceptedClient& client : clients) {
    EXPECT_EQ(client.backend, client.client + 1000000) << "a client came apart from its backend socket";
    numbers.push_back(client.client);
  }
  return numbers;
}

TEST(AcceptedClientsTest, AsksForATakeOnlyWhenTheFirstClientArrives) {
  AcceptedClients clients;
  EXPECT_TRUE(clients.Put(Numbered(10)));
  EXPECT_FALSE(clients.Put(Numbered(11)));
  EXPECT_FALSE(clients.Put(Numbered(12)));
  std::vector<AcceptedClient> taken{Numbered(99)};
  clients.TakeAll(taken);
  EXPECT_EQ(Numbers(taken), (std::vector<int>{10, 11, 12}));
  clients.TakeAll(taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(clients.Put(Numbered(13)));  // a take emptied the list, so the next client asks again
  clients.TakeAll(taken);
  EXPECT_EQ(Numbers(taken), (std::vector<int>{13}));
}

TEST(AcceptedClientsTest, CountsTheClientsWaiting) {
  AcceptedClients clients;
  EXPECT_EQ(clients.Waiting(), 0u);
  clients.Put(Numbered(10));
  clients.Put(Numbered(11));
  EXPECT_EQ(clients.Waiting(), 2u);
  std::vector<AcceptedClient> taken;
  clients.TakeAll(taken);
  EXPECT_EQ(clients.Waiting(), 0u);
}

TEST(AcceptedClientsTest, ClosesTheSocketsOfClientsNeverTaken) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0) << errno;
  int lone[2];
  ASSERT_EQ(pipe(lone), 0) << errno;
  {
    AcceptedClients clients;
    clients.Put({ends[0], ends[1], 0});
    clients.Put({lone[0], -1, EMFILE});
  }
  for (const int fd : {ends[0], ends[1], lone[0]}) {
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    EXPECT_EQ(errno, EBADF);
  }
  close(lone[1]);
}

// One thread hands clients over while another takes them, as the accepting and serving loops do:
// every client arrives once, in order, and every run of clients is announced.
TEST(AcceptedClientsTest, HandsClientsAcrossThreadsInOrder) {
  constexpr int kClients = 50000;
  AcceptedClients clients;
  std::atomic<int> announcements{0};
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      if (clients.Put(Numbered(i))) announcements.fetch_add(1);
    }
  });
  std::vector<int> all;
  std::vector<AcceptedClient> taken;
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
    const std::vector<int> numbers = Numbers(taken);
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  acceptor.join();
  clients.TakeAll(taken);
  const std::vector<int> numbers = Numbers(taken);
  all.insert(all.end(), numbers.begin(), numbers.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace farlo
