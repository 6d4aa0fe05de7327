// Peers that break a TCP stream in its middle: one side resets it, or one side stops reading while
// the other keeps sending. farlo must end the other side promptly, hold nothing beyond its copy
// buffers, and give back both descriptors of the stream.

#include <thread>

#include "farlo-faults/fault_fixture.hpp"

namespace farlo_faults {
namespace {

using test_support::TcpConnection;

enum class Side { Client, Backend };

void PrintTo(Side side, std::ostream* out) { *out << (side == Side::Client ? "the client" : "the backend"); }

Side Other(Side side) { return side == Side::Client ? Side::Backend : Side::Client; }
TcpConnection& Of(Relayed& relayed, Side side) { return side == Side::Client ? relayed.client : relayed.backend; }
std::string SideName(const ::testing::TestParamInfo<Side>& info) {
  return info.param == Side::Client ? "Client" : "Backend";
}

class BrokenPeer : public FarloFaultTest, public ::testing::WithParamInterface<Side> {
 protected:
  void SetUp() override {
    if (!HaveProcfs()) GTEST_SKIP() << "reads farlo's descriptors and memory from /proc";
    ASSERT_TRUE(Start({{Transport::Tcp, backend_.Port()}}));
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
}  // namespace farlo_faults
