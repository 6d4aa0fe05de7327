// Running out of descriptors: a new UDP client whose backend socket cannot be opened loses that
// datagram, and its next one goes through once descriptors are back, while the clients and
// streams farlo already serves go on unharmed; a new TCP client waits in the listen queue until
// it can be forwarded, however few descriptors are left.

#include <cstring>
#include <set>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::TcpConnection;
using test_support::UdpSocket;

// The limit on descriptor numbers that leaves exactly `free` numbers unused beside `used`.
unsigned long LimitLeavingFree(const std::set<int>& used, int free) {
  int number = 0;
  for (int left = free; left > 0; ++number) {
    if (used.count(number) == 0) --left;
  }
  return static_cast<unsigned long>(number);
}

::testing::AssertionResult RoundTrip(UdpSocket& client, const std::string& message, std::uint16_t farloPort) {
  if (!client.SendTo(message, "127.0.0.1", farloPort)) {
    return ::testing::AssertionFailure() << "send: " << std::strerror(client.Error());
  }
  const std::optional<test_support::Datagram> reply = client.Receive(kStartDeadline);
  if (!reply) return ::testing::AssertionFailure() << "no answer to \"" << message << "\"";
  if (reply->data != message || reply->port != farloPort) {
    return ::testing::AssertionFailure() << "answer \"" << reply->data << "\" from port " << reply->port << " to \""
                                         << message << "\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RoundTrip(TcpConnection& stream, const std::string& message) {
  if (!stream.SendAll(message)) return ::testing::AssertionFailure() << "send: " << std::strerror(stream.Error());
  const std::string echoed = stream.Receive(message.size(), kStartDeadline);
  if (echoed != message) return ::testing::AssertionFailure() << "echo \"" << echoed << "\" of \"" << message << "\"";
  return ::testing::AssertionSuccess();
}

class DescriptorExhaustion : public FarloTest {
 protected:
  void SetUp() override {
    const std::vector<Forwarding> forwards = {{Transport::Tcp, tcpBackend_.Port()},
                                           {Transport::Udp, udpBackend_.Port()}};
    // A first run without a limit shows which descriptors farlo holds once it listens.
    ASSERT_TRUE(StartForwarding(forwards));
    const std::set<int> listening = TakeCensus().numbers;
    ASSERT_TRUE(StopWith(SIGTERM));

    // Room for a few TCP streams, with what farlo sets up for them on the loops they land on,
    // and for some UDP clients.
    ASSERT_TRUE(StartForwarding(forwards, LimitLeavingFree(listening, kFree)));
    started_ = TakeCensus();
    const std::string backend = "127.0.0.1:" + std::to_string(udpBackend_.Port());
    shortage_ = "Can't proxy a datagram to udp/" + backend + ": dial udp " + backend + ": socket: too many open files";
  }

  std::uint16_t TcpPort() const { return LocalPort(0); }
  std::uint16_t UdpPort() const { return LocalPort(1); }

  // Starts UDP clients one at a time, each getting a backend socket of its own, until farlo turns
  // one away for want of descriptors: that one is the first newcomer. Under the low limit farlo
  // may listen on fewer sockets than in the first run (it spreads an endpoint over fewer loops),
  // which leaves room for more clients than kFree.
  void FillWithUdpClients() {
    while (newcomers_.empty() && tracked_.size() < 2 * kFree) {
      UdpSocket client;
      const std::string message = "client " + std::to_string(tracked_.size());
      ASSERT_TRUE(client.SendTo(message, "127.0.0.1", UdpPort()));
      const auto until = Clock::now() + kStartDeadline;
      for (;;) {
        if (const std::optional<test_support::Datagram> reply = client.Receive(10ms)) {
          ASSERT_EQ(reply->data, message);
          tracked_.push_back(std::move(client));
          break;
        }
        if (CountMessages(shortage_) > 0) {
          newcomers_.push_back(std::move(client));
          break;
        }
        ASSERT_LT(Clock::now(), until) << "\"" << message << "\" was neither answered nor dropped; log:\n"
                                       << Farlo().Stderr();
      }
    }
    ASSERT_FALSE(newcomers_.empty()) << "farlo never ran out of descriptors";
    ASSERT_FALSE(tracked_.empty());
  }

  // Room for a full turn of the accepting loop (see TcpLatecomer) and then some.
  static constexpr int kFree = 2 * 64 + 16;
  test_support::TcpEcho tcpBackend_;
  test_support::UdpBackend udpBackend_;
  Census started_;
  std::string shortage_;
  std::vector<UdpSocket> tracked_;
  std::vector<UdpSocket> newcomers_;
};

TEST_F(DescriptorExhaustion, NewUdpClientsLoseTheirDatagramsUntilDescriptorsComeBack) {
  std::vector<TcpConnection> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(test_support::ConnectTcp("127.0.0.1", TcpPort(), kStartDeadline));
    ASSERT_TRUE(RoundTrip(streams.back(), "stream " + std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(FillWithUdpClients());

  while (newcomers_.size() < 20) {
    newcomers_.emplace_back();
    ASSERT_TRUE(newcomers_.back().SendTo("newcomer", "127.0.0.1", UdpPort()));
  }
  // Datagrams are handled in arrival order: once a tracked client's answer is back, every
  // newcomer's datagram has been dealt with.
  EXPECT_TRUE(RoundTrip(tracked_.front(), "tracked again", UdpPort()));
  EXPECT_TRUE(RoundTrip(tracked_.back(), "tracked again", UdpPort()));
  for (TcpConnection& stream : streams) EXPECT_TRUE(RoundTrip(stream, "still served"));
  for (UdpSocket& newcomer : newcomers_) EXPECT_FALSE(newcomer.Receive(0ms)) << "a dropped datagram was answered";

  // A stream that ends gives back its two sockets: two newcomers get through on their next datagram.
  const Census full = TakeCensus();
  streams.front().Close();
  ASSERT_TRUE(SocketsReach(full.sockets - 2, full));
  EXPECT_TRUE(RoundTrip(newcomers_[0], "retried 0", UdpPort()));
  EXPECT_TRUE(RoundTrip(newcomers_[1], "retried 1", UdpPort()));

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < tracked_.size(); ++i) expected.push_back("client " + std::to_string(i));
  expected.insert(expected.end(), {"tracked again", "tracked again", "retried 0", "retried 1"});
  std::vector<std::string> forwarded;
  while (const std::optional<test_support::Datagram> datagram =
             udpBackend_.Next(forwarded.size() < expected.size() ? kStartDeadline : 0ms)) {
    forwarded.push_back(datagram->data);
  }
  EXPECT_EQ(forwarded, expected) << "the backend must get exactly the datagrams farlo did not drop";

  // Tracked clients keep their backend sockets, and any socket of their own, until they have been
  // idle for long.
  streams.clear();
  const int ownSockets = test_support::ConnectedUdpSockets(Farlo().Pid(), UdpPort());
  ASSERT_GE(ownSockets, 0);
  EXPECT_TRUE(SocketsReach(started_.sockets + static_cast<int>(tracked_.size()) + 2 + ownSockets, full));
  EXPECT_TRUE(StopWith(SIGTERM));
}

struct LatecomerCase {
  const char* name;
  int freeDescriptors;  // left when the TCP client arrives
  // Whether it is served before a stream ends: one descriptor is enough, as its backend socket
  // was opened before it was accepted.
  bool servedAtOnce;
  // Whether the accepting loop took the most clients it takes in one turn before.
  bool afterFullTurn;
};

class TcpLatecomer : public DescriptorExhaustion, public ::testing::WithParamInterface<LatecomerCase> {
 protected:
  // Queues as many clients as the accepting loop takes in one turn while farlo is stopped, so that
  // it accepts them all in one, then lets them go.
  void AcceptAFullTurn() {
    constexpr int kAcceptsPerTurn = 64;
    const Census before = TakeCensus();
    Farlo().Signal(SIGSTOP);
    std::vector<TcpConnection> turn;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      turn.push_back(test_support::ConnectTcp("127.0.0.1", TcpPort(), kStartDeadline));
      if (!turn.back().Valid()) break;
    }
    Farlo().Signal(SIGCONT);
    ASSERT_EQ(turn.size(), static_cast<std::size_t>(kAcceptsPerTurn));
    for (TcpConnection& client : turn) ASSERT_TRUE(RoundTrip(client, "in the turn"));
    turn.clear();
    // Among them, the socket kept ready for the next client's backend.
    ASSERT_TRUE(SocketsReach(before.sockets, before));
  }
};

TEST_P(TcpLatecomer, IsForwardedWithoutBeingCut) {
  std::vector<TcpConnection> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(test_support::ConnectTcp("127.0.0.1", TcpPort(), kStartDeadline));
    ASSERT_TRUE(RoundTrip(streams.back(), "stream " + std::to_string(i)));
  }
  if (GetParam().afterFullTurn) {
    ASSERT_NO_FATAL_FAILURE(AcceptAFullTurn());
  }
  ASSERT_NO_FATAL_FAILURE(FillWithUdpClients());
  if (GetParam().freeDescriptors == 1) {
    // A stream that ends gives back two descriptors, and a new UDP client takes one of them.
    const Census full = TakeCensus();
    streams.pop_back();
    ASSERT_TRUE(SocketsReach(full.sockets - 2, full));
    tracked_.emplace_back();
    ASSERT_TRUE(RoundTrip(tracked_.back(), "takes one", UdpPort()));
  }

  TcpConnection latecomer = test_support::ConnectTcp("127.0.0.1", TcpPort(), kStartDeadline);
  ASSERT_TRUE(latecomer.Valid());
  ASSERT_TRUE(latecomer.SendAll("late"));
  if (GetParam().servedAtOnce) {
    EXPECT_EQ(latecomer.Receive(4, kStartDeadline), "late") << Farlo().Stderr();
  }
  streams.clear();
  if (!GetParam().servedAtOnce) {
    EXPECT_EQ(latecomer.Receive(4, kStartDeadline), "late") << Farlo().Stderr();
  }

  EXPECT_TRUE(RoundTrip(latecomer, "and on"));
  EXPECT_TRUE(RoundTrip(tracked_.front(), "tracked again", UdpPort()));
  for (const std::string& line : Farlo().StderrLines()) {
    EXPECT_EQ(LogMessage(line).value_or(line).rfind("Can't forward traffic", 0), std::string::npos) << "a TCP client was cut: " << line;
  }
  EXPECT_TRUE(StopWith(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, TcpLatecomer,
                         ::testing::Values(LatecomerCase{"NoneFree", 0, false, false},
                                           LatecomerCase{"OneFree", 1, true, false},
                                           LatecomerCase{"OneFreeAfterAFullTurn", 1, true, true}),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace farlo_process
