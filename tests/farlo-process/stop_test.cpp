// Stopping on SIGINT and SIGTERM while clients are being served, and starting again at once.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::FreePort;
using test_support::StreamEnd;
using test_support::TcpConnection;
using test_support::Transport;

class StopSignal : public FarloTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsAtOnceWithStatusZeroAndCutsOpenConnections) {
  test_support::TcpListener backend;
  const std::uint16_t port = FreePort(Transport::Tcp);
  Config config;
  config.endpoints = {Forward("tcp", port, backend.Port())};
  ASSERT_TRUE(Start(config));
  TcpConnection client = test_support::ConnectTcp("127.0.0.1", port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.SendAll("x"));
  std::optional<TcpConnection> forwarded = backend.Accept();
  ASSERT_TRUE(forwarded);
  ASSERT_EQ(forwarded->Receive(1), "x");

  ASSERT_TRUE(StopWith(GetParam()));
  EXPECT_NE(client.ReceiveToEnd(2s).end, StreamEnd::StillOpen);
  EXPECT_NE(forwarded->ReceiveToEnd(2s).end, StreamEnd::StillOpen);
}

TEST_P(StopSignal, EndsAsWellWhenStartedWithTheStopSignalsIgnored) {
  test_support::ChildOptions options = DefaultOptions();
  options.stopSignalsIgnored = true;
  ASSERT_TRUE(Start(Config{}, options));
  // Some systems drop a signal that is both blocked and ignored instead of keeping it for sigwait.
  EXPECT_EQ(test_support::IgnoresSignal(Farlo().Pid(), GetParam()), false);
  EXPECT_TRUE(StopWith(GetParam()));
}

TEST_P(StopSignal, EndsAsWellWhileTheConfigurationIsStillBeingRead) {
  // A configuration that never comes: a named pipe that nobody writes.
  ASSERT_EQ(::mkfifo(ConfigPath().c_str(), 0600), 0) << std::strerror(errno);
  farlo_ = std::make_unique<test_support::Child>(DefaultOptions());
  ASSERT_TRUE(farlo_->WaitForStderrLines(1, 10s)) << farlo_->Stderr();

  EXPECT_TRUE(StopWith(GetParam()));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Starting..."});
}

INSTANTIATE_TEST_SUITE_P(Farlo, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& testCase) { return testCase.param == SIGTERM ? "Sigterm" : "Sigint"; });

class Stop : public FarloTest {};

TEST_F(Stop, EndsWithStatusZeroWhileUdpClientsAreTracked) {
  test_support::UdpBackend backend;
  const std::uint16_t port = FreePort(Transport::Udp);
  Config config;
  config.endpoints = {Forward("udp", port, backend.Port())};
  ASSERT_TRUE(Start(config));
  test_support::UdpSocket first;
  test_support::UdpSocket second;
  for (test_support::UdpSocket* client : {&first, &second}) {
    ASSERT_TRUE(client->SendTo("tracked", "127.0.0.1", port));
    ASSERT_TRUE(client->Receive());
  }

  ASSERT_TRUE(StopWith(SIGTERM));
  // A stop by signal closes the proxy; its receive loop ends without a stop line.
  for (const std::string& message : Messages()) EXPECT_EQ(message.rfind("Stopping proxy", 0), std::string::npos);
}

TEST_F(Stop, LetsANewProcessListenOnTheSamePortAtOnce) {
  test_support::TcpEcho backend;
  const std::uint16_t port = FreePort(Transport::Tcp);
  Config config;
  config.endpoints = {Forward("tcp", port, backend.Port())};
  ASSERT_TRUE(Start(config));
  // A connection that farlo's end closes first leaves the port in use for a while after the exit.
  TcpConnection client = test_support::ConnectTcp("127.0.0.1", port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.SendAll("before"));
  ASSERT_EQ(client.Receive(6), "before");
  ASSERT_TRUE(StopWith(SIGTERM));

  ASSERT_TRUE(Start(config));
  TcpConnection again = test_support::ConnectTcp("127.0.0.1", port);
  ASSERT_TRUE(again.Valid());
  ASSERT_TRUE(again.SendAll("after"));
  again.ShutdownWrite();
  EXPECT_EQ(again.ReceiveToEnd().data, "after");
  EXPECT_TRUE(StopWith(SIGTERM));
}

}  // namespace
}  // namespace farlo_process
