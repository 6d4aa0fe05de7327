#include "farlo/datagram_send.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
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

std::string Bytes(std::size_t index, std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (index * 7 + i) % 26);
  return bytes;
}

class SendDatagramsTest : public ::testing::TestWithParam<RunCase> {};

// However the datagrams are grouped into calls and runs on their way out, each one reaches the
// peer as a datagram of its own, whole, and in order, to a connected peer and to a named one.
TEST_P(SendDatagramsTest, EachArrivesAloneWholeAndInOrder) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "to a named peer");
    UdpSocket receiver;
    receiver.SetBufferSizes(8 << 20);
    UdpSocket sender;
    sender.SetBufferSizes(8 << 20);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connected) {
      ASSERT_TRUE(sender.Connect("127.0.0.1", receiver.Port()));
    }

    std::vector<std::string> payloads;
    std::vector<OutgoingDatagram> datagrams;
    for (std::size_t i = 0; i < GetParam().lengths.size(); ++i) payloads.push_back(Bytes(i, GetParam().lengths[i]));
    for (const std::string& payload : payloads) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
      const std::size_t headLength = payload.size() / 3;
      datagrams.push_back(OutgoingDatagram{{bytes, headLength}, {bytes + headLength, payload.size() - headLength}});
    }

    std::error_code ec;
    const std::size_t sent =
        SendDatagrams(sender.Fd(), datagrams, connected ? nullptr : reinterpret_cast<const sockaddr*>(&to),
                      connected ? 0 : static_cast<socklen_t>(sizeof to), ec);
    ASSERT_EQ(sent, datagrams.size()) << ec.message();
    ASSERT_TRUE(sender.SendTo("end", "127.0.0.1", receiver.Port()));

    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto arrived = receiver.Receive();
      ASSERT_TRUE(arrived) << "datagram " << i << " was lost";
      ASSERT_EQ(arrived->data.size(), payloads[i].size()) << "datagram " << i;
      ASSERT_EQ(arrived->data, payloads[i]) << "datagram " << i;
    }
    auto last = receiver.Receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, "end") << "more datagrams arrived than were sent";
  }
}

#if defined(__linux__)
// A socket that sends without checksums cannot have runs cut by the system, which refuses them;
// the datagrams of a refused run still go out one by one, whole and in order. On a thread of its
// own, so that what its sends taught about refusals stays there.
TEST(SendDatagramsRefusedTest, DatagramsOfARefusedRunGoOutOneByOne) {
  UdpSocket receiver;
  receiver.SetBufferSizes(8 << 20);
  UdpSocket sender;
  const int noChecksum = 1;
  ASSERT_EQ(setsockopt(sender.Fd(), SOL_SOCKET, SO_NO_CHECK, &noChecksum, sizeof noChecksum), 0);
  ASSERT_TRUE(sender.Connect("127.0.0.1", receiver.Port()));
  std::vector<std::string> payloads;
  std::vector<OutgoingDatagram> datagrams;
  for (std::size_t i = 0; i < 20; ++i) payloads.push_back(Bytes(i, 100));
  for (const std::string& payload : payloads) {
    datagrams.push_back(OutgoingDatagram{{}, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}});
  }

  std::size_t sent = 0;
  std::error_code ec;
  std::thread([&] { sent = SendDatagrams(sender.Fd(), datagrams, nullptr, 0, ec); }).join();
  ASSERT_EQ(sent, datagrams.size()) << ec.message();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto arrived = receiver.Receive();
    ASSERT_TRUE(arrived) << "datagram " << i << " was lost";
    ASSERT_EQ(arrived->data, payloads[i]) << "datagram " << i;
  }
}
#endif

std::vector<std::size_t> Repeated(std::size_t length, std::size_t count) {
  return std::vector<std::size_t>(count, length);
}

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
