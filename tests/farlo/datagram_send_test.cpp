#include "farlo/udp/datagram_send.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/peers.hpp"

namespace farlo {
namespace {

using test_support::UdpSocket;

// Datagrams of the given lengths, each with its own bytes, split into a head and a body where
// the length allows it.
struct RunCase {
  std::string name;
  std::vector<std::size_t> lengths;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) { return out << c.name; }

std::vector<std::size_t> Repeated(std::size_t length, std::size_t count) {
  return std::vector<std::size_t>(count, length);
}

// Datagrams of the given lengths, each with bytes of its own.
std::vector<std::string> Payloads(const std::vector<std::size_t>& lengths) {
  std::vector<std::string> payloads;
  for (std::size_t index = 0; index < lengths.size(); ++index) {
    std::string bytes(lengths[index], '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (index * 7 + i) % 26);
    payloads.push_back(std::move(bytes));
  }
  return payloads;
}

// Each payload as a datagram whose first third is its head and the rest its body.
std::vector<OutgoingDatagram> Split(const std::vector<std::string>& payloads) {
  std::vector<OutgoingDatagram> datagrams;
  for (const std::string& payload : payloads) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    const std::size_t headLength = payload.size() / 3;
    datagrams.push_back(OutgoingDatagram{{bytes, headLength}, {bytes + headLength, payload.size() - headLength}});
  }
  return datagrams;
}

// Sends a last datagram of its own after those sent, then checks that `receiver` got each of
// `payloads` alone, whole and in order, and nothing more before that last one.
::testing::AssertionResult EachArrivedAloneWholeAndInOrder(UdpSocket& sender, UdpSocket& receiver,
                                                           const std::vector<std::string>& payloads) {
  if (!sender.SendTo("end", "127.0.0.1", receiver.Port())) return ::testing::AssertionFailure() << "no end sent";
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto arrived = receiver.Receive();
    if (!arrived) return ::testing::AssertionFailure() << "datagram " << i << " was lost";
    if (arrived->data != payloads[i]) {
      return ::testing::AssertionFailure() << "datagram " << i << " arrived as " << arrived->data.size()
                                           << " bytes, not its own " << payloads[i].size();
    }
  }
  auto last = receiver.Receive();
  if (!last) return ::testing::AssertionFailure() << "the end was lost";
  if (last->data != "end") return ::testing::AssertionFailure() << "more datagrams arrived than were sent";
  return ::testing::AssertionSuccess();
}

// Gives `socket` the largest buffers the system allows up to 8 MiB, which hold every case's
// datagrams at once; macOS refuses a size above its cap (about 7.1 MiB) rather than cutting it.
::testing::AssertionResult LargeBuffers(UdpSocket& socket) {
  for (int bytes = 8 << 20; bytes >= 1 << 20; bytes /= 2) {
    if (socket.SetBufferSizes(bytes)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no socket buffer of 1 MiB: " << std::strerror(errno);
}

class SendDatagramsTest : public ::testing::TestWithParam<RunCase> {};

// However the datagrams are grouped into calls and runs on their way out, each one reaches the
// peer as a datagram of its own, whole, and in order, to a connected peer and to a named one.
TEST_P(SendDatagramsTest, EachArrivesAloneWholeAndInOrder) {
  const std::vector<std::string> payloads = Payloads(GetParam().lengths);
  const std::vector<OutgoingDatagram> datagrams = Split(payloads);
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "to a named peer");
    UdpSocket receiver;
    ASSERT_TRUE(LargeBuffers(receiver));
    UdpSocket sender;
    ASSERT_TRUE(LargeBuffers(sender));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connected) {
      ASSERT_TRUE(sender.Connect("127.0.0.1", receiver.Port()));
    }

    std::error_code ec;
    const std::size_t sent =
        SendDatagrams(sender.Fd(), datagrams, connected ? nullptr : reinterpret_cast<const sockaddr*>(&to),
                      connected ? 0 : static_cast<socklen_t>(sizeof to), ec);
    ASSERT_EQ(sent, datagrams.size()) << ec.message();
    EXPECT_TRUE(EachArrivedAloneWholeAndInOrder(sender, receiver, payloads));
  }
}

#if defined(FARLO_LINUX_FAST_PATHS)
// A socket that sends without checksums cannot have runs cut by the system, which refuses them;
// the datagrams of a refused run still go out one by one, whole and in order. On a thread of its
// own, so that what its sends taught about refusals stays there.
TEST(SendDatagramsRefusedTest, DatagramsOfARefusedRunGoOutOneByOne) {
  UdpSocket receiver;
  ASSERT_TRUE(LargeBuffers(receiver));
  UdpSocket sender;
  const int noChecksum = 1;
  ASSERT_EQ(setsockopt(sender.Fd(), SOL_SOCKET, SO_NO_CHECK, &noChecksum, sizeof noChecksum), 0);
  ASSERT_TRUE(sender.Connect("127.0.0.1", receiver.Port()));
  const std::vector<std::string> payloads = Payloads(Repeated(100, 20));
  const std::vector<OutgoingDatagram> datagrams = Split(payloads);

  std::size_t sent = 0;
  std::error_code ec;
  std::thread([&] { sent = SendDatagrams(sender.Fd(), datagrams, nullptr, 0, ec); }).join();
  ASSERT_EQ(sent, datagrams.size()) << ec.message();
  EXPECT_TRUE(EachArrivedAloneWholeAndInOrder(sender, receiver, payloads));
}
#endif

INSTANTIATE_TEST_SUITE_P(
    Runs, SendDatagramsTest,
    ::testing::Values(RunCase{"OneLengthOverSeveralCalls", Repeated(64, 150)},
                      RunCase{"ShorterOnesEndRuns", {100, 100, 100, 50, 100, 100, 20, 20, 200, 200, 1, 1, 1}},
                      RunCase{"LongerOnesStartRuns", {10, 20, 30, 40, 40, 40, 50}},
                      RunCase{"EmptyOnesBetween", {10, 10, 0, 10, 0, 0, 10, 10}},
                      RunCase{"RunsStayWithinOneDatagramsBytes", Repeated(30000, 5)},
                      RunCase{"LargestDatagrams", Repeated(65507, 3)}),
    [](const ::testing::TestParamInfo<RunCase>& run) { return run.param.name; });

}  // namespace
}  // namespace farlo
