// The route header as the first relay receives it, in front of a TCP stream and of a datagram.

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::FreePort;
using test_support::Transport;

// Taking ints lets a case write 0xBB or 255 without a cast. The cast keeps only the low byte, and
// appending byte by byte keeps zero bytes, at which a string built from a plain literal would end.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Low byte first: 443 is 0x01BB and gives BB 01.
std::string Le16(std::uint16_t value) { return Bytes({value & 0xFF, value >> 8}); }

struct HeaderCase {
  const char* name;
  std::uint32_t clientId;
  std::string endpointIp;
  std::int64_t endpointPort;
  // Ten bytes remain: the client id in four, the endpoint address in four with its last octet
  // first, and the port in two, low byte first.
  std::string fixedPart;             // the first 14 bytes, but for the length and node count
  std::vector<Node> furtherNodes;    // after the relay the test runs
  // Must hold ten bytes for each entry of furtherNodes, in the same order, or the size check in
  // the test fails.
  std::string furtherNodeBytes;
};

std::vector<Node> SeventeenNodes() {
  std::vector<Node> nodes;
  for (int i = 1; i <= 17; ++i) {
    nodes.push_back(Node{"10.0." + std::to_string(i) + ".1", 1000 + i, "192.168." + std::to_string(i) + ".2"});
  }
  return nodes;
}

// Written by hand from the same pattern as SeventeenNodes and to be changed together with it. Node
// 1 gives 01 01 00 0A, E9 03 (1001 is 0x03E9), 02 01 A8 C0.
std::string SeventeenNodeBytes() {
  std::string bytes;
  for (int i = 1; i <= 17; ++i) {
    bytes += Bytes({1, i, 0, 10}) + Le16(static_cast<std::uint16_t>(1000 + i)) + Bytes({2, i, 168, 192});
  }
  return bytes;
}

class RouteHeader : public FarloTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(RouteHeader, PrecedesTheClientBytesOnTheRelayConnection) {
  const HeaderCase& param = GetParam();
  test_support::TcpListener relay;
  Endpoint endpoint = ThroughRelay("tcp", FreePort(Transport::Tcp), relay.Port());
  endpoint.endpointIp = param.endpointIp;
  endpoint.endpointPort = param.endpointPort;
  // The relay run by the test has to stay first, because that is the node farlo connects to; the
  // further ones only appear in the header.
  endpoint.paths.insert(endpoint.paths.end(), param.furtherNodes.begin(), param.furtherNodes.end());
  Config config;
  config.clientId = param.clientId;
  config.endpoints = {endpoint};
  const std::size_t nodes = endpoint.paths.size();
  // The length counts the whole header, its own two bytes included: 24 for one node, 194 for
  // eighteen.
  const auto length = static_cast<std::uint16_t>(14 + 10 * nodes);
  const std::string expected = Le16(length) + Bytes({static_cast<int>(nodes), 0}) + param.fixedPart +
                               Bytes({1, 0, 0, 127}) + Le16(relay.Port()) + Bytes({9, 0, 16, 172}) +
                               param.furtherNodeBytes;
  // Checks the case itself before farlo is involved: a row whose bytes do not fit its node list
  // stops here.
  ASSERT_EQ(expected.size(), length);

  ASSERT_TRUE(Start(config));
  // Start has already waited for two lines, so index 1 exists. The port is logged as configured,
  // 70000 included, although the header carries only its low 16 bits.
  EXPECT_EQ(Messages()[1], "Endpoint: " + param.endpointIp + ":" + std::to_string(param.endpointPort) +
                               " Listen Address: 127.0.0.1:" + std::to_string(endpoint.localPort) +
                               " to 127.0.0.1:" + std::to_string(relay.Port()));
  test_support::TcpConnection client =
      test_support::ConnectTcp("127.0.0.1", static_cast<std::uint16_t>(endpoint.localPort));
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.SendAll("payload"));
  // Without this end of stream the relay's ReceiveToEnd could not finish with Eof, and stray bytes
  // after the payload could go unnoticed.
  client.ShutdownWrite();
  std::optional<test_support::TcpConnection> forwarded = relay.Accept();
  ASSERT_TRUE(forwarded);
  const auto received = forwarded->ReceiveToEnd();
  EXPECT_EQ(Hex(received.data), Hex(expected + "payload"));
  EXPECT_EQ(received.end, test_support::StreamEnd::Eof);
}

// The second case keeps the low 16 bits of its port: 70000 - 65536 = 4464, or 0x1170, sent as 70
// 11. The third shows that 001.010 is read as decimal 1.10 and not as octal, and its seventeen
// further nodes plus the relay make eighteen.
INSTANTIATE_TEST_SUITE_P(
    Farlo, RouteHeader,
    ::testing::Values(
        // client 7, 10.0.0.1 port 443: 07 00 00 00, 01 00 00 0A, BB 01
        HeaderCase{"OneNode", 7, "10.0.0.1", 443, Bytes({7, 0, 0, 0, 1, 0, 0, 10, 0xBB, 1}), {}, ""},
        HeaderCase{"LargestClientIdAndPortAboveRange", 4294967295u, "255.255.255.254", 70000,
                   Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}) + Le16(static_cast<std::uint16_t>(70000 - 65536)), {}, ""},
        HeaderCase{"EighteenNodesAndLeadingZeros", 0x01020304, "192.168.001.010", 65535,
                   Bytes({4, 3, 2, 1, 10, 1, 168, 192, 0xFF, 0xFF}), SeventeenNodes(), SeventeenNodeBytes()}),
    ByName());

class DatagramHeader : public FarloTest {};

TEST_F(DatagramHeader, PrecedesEveryDatagramAndNeverComesBack) {
  test_support::UdpBackend relay;
  const std::uint16_t port = FreePort(Transport::Udp);
  Config config;
  // RelayHeader has this id built into its bytes, so another id here would make the comparison
  // below fail.
  config.clientId = kRelayClientId;
  config.endpoints = {ThroughRelay("udp", port, relay.Port())};
  ASSERT_TRUE(Start(config));
  test_support::UdpSocket client;

  // Both rounds use the same client socket, so a header sent only ahead of a client's first
  // datagram would fail in the second round.
  for (const std::string payload : {"first", "second"}) {
    ASSERT_TRUE(client.SendTo(payload, "127.0.0.1", port));
    const std::optional<test_support::Datagram> forwarded = relay.Next();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(Hex(forwarded->data), Hex(RelayHeader(relay.Port()) + payload));
    // The relay's answer is its whole datagram: it comes back as it is, header and all.
    const std::optional<test_support::Datagram> reply = client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Hex(reply->data), Hex(forwarded->data));
  }
}

}  // namespace
}  // namespace farlo_process
