// Peers that break a TCP stream in its middle: one side resets it, or one side stops reading while
// the other keeps sending. farlo must end the other side promptly, hold nothing beyond its copy
// buffers, and give back both descriptors of the stream.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/farlo_process.hpp"
#include "support/wait_until.hpp"

namespace farlo_process {
namespace {

using test_support::TcpConnection;

int RemainingMs(Clock::time_point until) { return static_cast<int>(test_support::Until(until).count()); }

// Keeps sending to and reading from a non-blocking stream socket until its stream ends: an end of
// stream read, or a reset seen by either call. StillOpen when the deadline came first.
StreamEnd StreamUntilEnd(int fd, Millis deadline) {
  const auto until = Clock::now() + deadline;
  const std::string chunk(16384, 's');
  std::vector<char> buffer(65536);
  while (Clock::now() < until) {
    pollfd entry{fd, POLLIN | POLLOUT, 0};
    if (poll(&entry, 1, RemainingMs(until)) < 0 && errno != EINTR) return StreamEnd::Reset;
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got == 0) return StreamEnd::Eof;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return StreamEnd::Reset;
    }
    if (entry.revents & POLLOUT) {
      const ssize_t sent = send(fd, chunk.data(), chunk.size(), test_support::kSendFlags);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return StreamEnd::Reset;
    }
  }
  return StreamEnd::StillOpen;
}

struct Flood {
  std::size_t sent = 0;
  bool stalled = false;  // the receiving side stopped taking bytes
};

// Sends on a non-blocking stream socket until `cap` bytes are out or nothing could be sent for
// `stall`; never longer than `deadline`.
Flood SendUntilStalled(int fd, std::size_t cap, Millis stall, Millis deadline) {
  const auto until = Clock::now() + deadline;
  const std::string chunk(65536, 'f');
  Flood flood;
  while (flood.sent < cap && Clock::now() < until) {
    const ssize_t sent = send(fd, chunk.data(), std::min(chunk.size(), cap - flood.sent), test_support::kSendFlags);
    if (sent > 0) {
      flood.sent += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, static_cast<int>(std::min<Millis::rep>(stall.count(), RemainingMs(until)))) == 0) {
      flood.stalled = Clock::now() < until;
      break;
    }
  }
  return flood;
}

// One TCP stream through farlo, with both of its far ends in the test's hands.
struct Relayed {
  TcpConnection client;
  TcpConnection backend;
};

// Connects a client to farlo's TCP endpoint, takes the backend's side from `backend`, and passes
// one message each way so that the relay is known to be up.
::testing::AssertionResult Relay(std::uint16_t farloPort, test_support::TcpListener& backend, Relayed& relayed) {
  relayed.client = test_support::ConnectTcp("127.0.0.1", farloPort, kStartDeadline);
  if (!relayed.client.Valid()) {
    return ::testing::AssertionFailure() << "connect to farlo: " << std::strerror(relayed.client.Error());
  }
  std::optional<TcpConnection> accepted = backend.Accept(kStartDeadline);
  if (!accepted) return ::testing::AssertionFailure() << "farlo never connected to the backend";
  relayed.backend = std::move(*accepted);
  if (!relayed.client.SendAll("ping") || relayed.backend.Receive(4, kStartDeadline) != "ping") {
    return ::testing::AssertionFailure() << "the client's bytes did not reach the backend";
  }
  if (!relayed.backend.SendAll("pong") || relayed.client.Receive(4, kStartDeadline) != "pong") {
    return ::testing::AssertionFailure() << "the backend's bytes did not reach the client";
  }
  return ::testing::AssertionSuccess();
}

enum class Side { Client, Backend };

void PrintTo(Side side, std::ostream* out) { *out << (side == Side::Client ? "the client" : "the backend"); }

Side Other(Side side) { return side == Side::Client ? Side::Backend : Side::Client; }
TcpConnection& Of(Relayed& relayed, Side side) { return side == Side::Client ? relayed.client : relayed.backend; }
std::string SideName(const ::testing::TestParamInfo<Side>& info) {
  return info.param == Side::Client ? "Client" : "Backend";
}

class BrokenPeer : public FarloTest, public ::testing::WithParamInterface<Side> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartForwarding({{Transport::Tcp, backend_.Port()}}));
    baseline_ = TakeCensus();
  }

  test_support::TcpListener backend_;
  Census baseline_;
};

// GetParam(): the side that resets.
class ResetMidStream : public BrokenPeer {};

TEST_P(ResetMidStream, EndsTheOtherSideAndFreesTheStream) {
  Relayed relayed;
  ASSERT_TRUE(Relay(LocalPort(0), backend_, relayed));
  TcpConnection& resetting = Of(relayed, GetParam());
  TcpConnection& surviving = Of(relayed, Other(GetParam()));

  StreamEnd end = StreamEnd::StillOpen;
  std::thread streaming([&] { end = StreamUntilEnd(surviving.Fd(), 10s); });
  // The resetting side takes part in the stream both ways first, so the reset lands in its middle.
  const std::size_t received = resetting.Receive(256 * 1024, kStartDeadline).size();
  const bool sent = resetting.SendAll(std::string(64 * 1024, 'r'), kStartDeadline);
  EXPECT_TRUE(test_support::ResetOnClose(resetting.Fd())) << std::strerror(errno);
  resetting.Close();
  streaming.join();

  EXPECT_EQ(received, 256u * 1024);
  EXPECT_TRUE(sent);
  EXPECT_NE(end, StreamEnd::StillOpen) << "the other side's stream went on after the reset";
  surviving.Close();
  EXPECT_TRUE(ReturnsTo(baseline_));

  Relayed next;
  EXPECT_TRUE(Relay(LocalPort(0), backend_, next)) << "farlo stopped serving new clients";
}

// A reset means its peer is gone for good: farlo lets go of both connections at once, rather than
// hold them for as long as the other side stays silent.
TEST_P(ResetMidStream, FreesBothConnectionsWhileTheOtherSideStaysSilent) {
  Relayed relayed;
  ASSERT_TRUE(Relay(LocalPort(0), backend_, relayed));
  TcpConnection& resetting = Of(relayed, GetParam());
  TcpConnection& silent = Of(relayed, Other(GetParam()));
  EXPECT_TRUE(test_support::ResetOnClose(resetting.Fd())) << std::strerror(errno);
  resetting.Close();

  EXPECT_TRUE(ReturnsTo(baseline_)) << "farlo still holds the connections after the reset";
  EXPECT_NE(silent.ReceiveToEnd(kStartDeadline).end, StreamEnd::StillOpen);
}

INSTANTIATE_TEST_SUITE_P(Faults, ResetMidStream, ::testing::Values(Side::Client, Side::Backend), SideName);

// GetParam(): the side that never reads.
class StalledPeer : public BrokenPeer {};

TEST_P(StalledPeer, HoldsBackTheSenderInsteadOfBufferingAndFreesTheStreamOnClose) {
  Relayed relayed;
  ASSERT_TRUE(Relay(LocalPort(0), backend_, relayed));
  const long before = RssKiB();

  const Flood flood = SendUntilStalled(Of(relayed, Other(GetParam())).Fd(), std::size_t{1} << 30, 1s, 60s);
  const long during = RssKiB();

  EXPECT_TRUE(flood.stalled) << "sent " << flood.sent << " bytes without being held back";
  EXPECT_GT(before, 0);
  EXPECT_LT(during - before, 16 * 1024) << "farlo grew from " << before << " KiB to " << during << " KiB while "
                                        << flood.sent << " bytes waited for a reader";
  relayed.client.Close();
  relayed.backend.Close();
  EXPECT_TRUE(ReturnsTo(baseline_));
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledPeer, ::testing::Values(Side::Client, Side::Backend), SideName);

}  // namespace
}  // namespace farlo_process
