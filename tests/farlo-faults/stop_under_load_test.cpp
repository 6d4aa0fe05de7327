// A stop signal while TCP clients come and go and UDP datagrams flow: farlo ends with status 0
// within a second, and no client is left with a connection that still looks open.

#include <atomic>
#include <thread>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using test_support::TcpConnection;

class StopUnderLoad : public FarloTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopUnderLoad, EndsWithStatusZeroWithinASecondAndClosesEveryClient) {
  test_support::TcpEcho tcpBackend;
  test_support::UdpBackend udpBackend;
  ASSERT_TRUE(StartForwarding({{Transport::Tcp, tcpBackend.Port()}, {Transport::Udp, udpBackend.Port()}}));
  const std::uint16_t tcpPort = LocalPort(0);
  const std::uint16_t udpPort = LocalPort(1);

  // Clients that stay connected across the stop, each with its relay known to be up.
  std::vector<TcpConnection> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(test_support::ConnectTcp("127.0.0.1", tcpPort, kStartDeadline));
    const std::string message = "held " + std::to_string(i);
    ASSERT_TRUE(held.back().SendAll(message));
    ASSERT_EQ(held.back().Receive(message.size(), kStartDeadline), message) << "log:\n" << Farlo().Stderr();
  }

  // Load that runs until farlo is gone: each TCP loop ends at its first failed round trip.
  std::atomic<bool> stop{false};
  std::atomic<int> tcpRounds{0};
  std::atomic<int> udpRounds{0};
  std::vector<std::thread> load;
  for (int worker = 0; worker < 4; ++worker) {
    load.emplace_back([&, worker] {
      for (int round = 0; !stop; ++round) {
        TcpConnection client = test_support::ConnectTcp("127.0.0.1", tcpPort, 1s);
        const std::string message = "worker " + std::to_string(worker) + " round " + std::to_string(round);
        if (!client.Valid() || !client.SendAll(message, 1s) || client.Receive(message.size(), 1s) != message) break;
        ++tcpRounds;
      }
    });
  }
  load.emplace_back([&] {
    std::vector<test_support::UdpSocket> clients(16);
    for (int round = 0; !stop; ++round) {
      test_support::UdpSocket& client = clients[static_cast<std::size_t>(round) % clients.size()];
      const std::string message = "datagram " + std::to_string(round);
      if (!client.SendTo(message, "127.0.0.1", udpPort)) break;
      const std::optional<test_support::Datagram> reply = client.Receive(200ms);
      if (reply && reply->data == message) ++udpRounds;
    }
  });
  const auto until = Clock::now() + kStartDeadline;
  while ((tcpRounds < 100 || udpRounds < 100) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(tcpRounds, 100);
  EXPECT_GE(udpRounds, 100);

  EXPECT_TRUE(StopWith(GetParam()));
  stop = true;
  for (std::thread& worker : load) worker.join();
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_NE(held[i].ReceiveToEnd(kSettleDeadline).end, StreamEnd::StillOpen) << "held client " << i;
  }
}

std::string SignalName(const ::testing::TestParamInfo<int>& signal) {
  return signal.param == SIGTERM ? "Sigterm" : "Sigint";
}

INSTANTIATE_TEST_SUITE_P(Faults, StopUnderLoad, ::testing::Values(SIGTERM, SIGINT), SignalName);

}  // namespace
}  // namespace farlo_process
