// UDP forwarding as its clients and its backend see it.

#include <cstring>
#include <map>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::Datagram;
using test_support::FreePort;
using test_support::Transport;
using test_support::UdpBackend;
using test_support::UdpSocket;

// Fixture for tests against one farlo with a UDP endpoint. The backend has to exist first, because
// StartTo needs its port; clients then send to port_.
class UdpForwarding : public FarloTest {
 protected:
  // Starts farlo with one UDP endpoint on localIp to 127.0.0.1:backendPort, or through a relay there.
  ::testing::AssertionResult StartTo(std::uint16_t backendPort, bool withHeader = false,
                                     const std::string& localIp = "127.0.0.1") {
    port_ = FreePort(Transport::Udp);
    Endpoint endpoint = withHeader ? ThroughRelay("udp", port_, backendPort) : Forward("udp", port_, backendPort);
    endpoint.localIp = localIp;
    Config config;
    config.clientId = kRelayClientId;
    config.endpoints = {endpoint};
    return Start(config);
  }

  // Local port of the endpoint. It stays 0 until StartTo runs or a test that builds its own Config
  // sets it.
  std::uint16_t port_ = 0;
};

// The parameter is StartTo's withHeader, so one test body covers the plain and the relayed
// endpoint.
class DatagramForwarding : public UdpForwarding, public ::testing::WithParamInterface<bool> {};

TEST_P(DatagramForwarding, SendsEachBehindTheHeaderAndRepliesUnchangedFromTheEndpoint) {
  const bool withHeader = GetParam();
  // The "re:" prefix makes the answer differ from the forwarded bytes, so a datagram merely
  // bounced to the client would fail.
  UdpBackend backend("127.0.0.1", [](const Datagram& datagram) -> std::optional<std::string> {
    return "re:" + datagram.data;
  });
  ASSERT_TRUE(StartTo(backend.Port(), withHeader));
  const std::string header = withHeader ? RelayHeader(backend.Port()) : "";
  UdpSocket client;

  // The length is given because a plain C string would end at the first zero byte. 15 is 3 + 1 + 4
  // + 1 + 5 plus the literal's closing zero, so this payload also ends in a zero.
  for (const std::string& payload : {std::string("one"), std::string("two\0with\0zeros", 15), std::string(1400, 'x')}) {
    ASSERT_TRUE(client.SendTo(payload, "127.0.0.1", port_));
    const std::optional<Datagram> forwarded = backend.Next();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(Hex(forwarded->data), Hex(header + payload));
    const std::optional<Datagram> reply = client.Receive();
    ASSERT_TRUE(reply);
    // The backend answers with all it received, so the client must see the header again after
    // "re:"; nothing is stripped from a reply.
    EXPECT_EQ(Hex(reply->data), Hex("re:" + header + payload));
    EXPECT_EQ(reply->ip, "127.0.0.1");
    EXPECT_EQ(reply->port, port_);
  }
}

INSTANTIATE_TEST_SUITE_P(Farlo, DatagramForwarding, ::testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "WithHeader" : "WithoutHeader"; });

TEST_F(UdpForwarding, GivesEachClientPortItsOwnBackendPort) {
  UdpBackend backend;
  ASSERT_TRUE(StartTo(backend.Port()));
  UdpSocket first;
  UdpSocket second;
  std::map<std::string, std::uint16_t> backendPortOf;

  // Round 0 records the backend port of each client and round 1 must meet it again. Alternating
  // the clients shows that one client's traffic doesn't move the other.
  for (int round = 0; round < 2; ++round) {
    for (UdpSocket* client : {&first, &second}) {
      const std::string payload = "from " + std::to_string(client->Port()) + " round " + std::to_string(round);
      ASSERT_TRUE(client->SendTo(payload, "127.0.0.1", port_));
      const std::optional<Datagram> forwarded = backend.Next();
      ASSERT_TRUE(forwarded);
      ASSERT_EQ(forwarded->data, payload);
      const std::string who = std::to_string(client->Port());
      if (round == 0) backendPortOf[who] = forwarded->port;
      EXPECT_EQ(forwarded->port, backendPortOf[who]) << "client " << who << " moved to another backend port";
      // The echo goes back to this client only.
      const std::optional<Datagram> reply = client->Receive();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->data, payload);
    }
  }
  EXPECT_NE(backendPortOf[std::to_string(first.Port())], backendPortOf[std::to_string(second.Port())]);
  EXPECT_NE(backendPortOf[std::to_string(first.Port())], port_);
}

TEST_F(UdpForwarding, AnEmptyDatagramWithAHeaderSendsTheHeaderAlone) {
  UdpBackend relay("127.0.0.1", UdpBackend::Silent);
  ASSERT_TRUE(StartTo(relay.Port(), true));
  UdpSocket client;

  ASSERT_TRUE(client.SendTo("", "127.0.0.1", port_));
  const std::optional<Datagram> forwarded = relay.Next();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(Hex(forwarded->data), Hex(RelayHeader(relay.Port())));
}

TEST_F(UdpForwarding, AnEmptyDatagramWithoutAHeaderSendsNothingAndKeepsTheEntry) {
  UdpBackend backend;
  ASSERT_TRUE(StartTo(backend.Port()));
  UdpSocket opensWithEmpty;
  UdpSocket sendsEmptyBetween;

  ASSERT_TRUE(opensWithEmpty.SendTo("", "127.0.0.1", port_));
  ASSERT_TRUE(opensWithEmpty.SendTo("after the empty one", "127.0.0.1", port_));
  // Had the empty datagram been forwarded, it would be the first one here, ahead of the text.
  std::optional<Datagram> forwarded = backend.Next();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->data, "after the empty one");

  ASSERT_TRUE(sendsEmptyBetween.SendTo("before", "127.0.0.1", port_));
  ASSERT_TRUE(sendsEmptyBetween.SendTo("", "127.0.0.1", port_));
  ASSERT_TRUE(sendsEmptyBetween.SendTo("after", "127.0.0.1", port_));
  const std::optional<Datagram> before = backend.Next();
  const std::optional<Datagram> after = backend.Next();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->data, "before");
  EXPECT_EQ(after->data, "after");
  // The same backend port on both sides shows that the empty datagram neither closed nor replaced
  // the client's entry.
  EXPECT_EQ(before->port, after->port);
}

// A payload of `size` bytes, none of them like its neighbours, so that a datagram cut or shifted
// anywhere compares unequal.
std::string Patterned(std::size_t size) {
  std::string payload(size, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 251);
  return payload;
}

std::string Bracketed(const std::string& ip) { return ip.find(':') == std::string::npos ? ip : "[" + ip + "]"; }

struct WholeDatagramCase {
  const char* name;
  std::string localIp;
  std::string hopIp;  // the first hop; a route header always names an IPv4 one
  bool withHeader;
  std::size_t largest;    // the longest payload that goes out whole
  std::size_t clientMax;  // the longest payload the client's family can send
};

class WholeDatagrams : public UdpForwarding, public ::testing::WithParamInterface<WholeDatagramCase> {};

// The longest datagram goes out whole, behind the header, and its reply comes back whole; one
// longer than the first hop's family carries behind the header is refused with the write line,
// never cut, and the client's entry stays.
TEST_P(WholeDatagrams, GoOutWholeOrNotAtAll) {
  const WholeDatagramCase& param = GetParam();
  const bool ipv6 = param.localIp == "::1" || param.hopIp == "::1";
  if (ipv6 && !test_support::LoopbackIpv6Available()) GTEST_SKIP() << "no IPv6 loopback";
  UdpBackend backend(param.hopIp);
  port_ = FreePort(Transport::Udp);
  Endpoint endpoint =
      param.withHeader ? ThroughRelay("udp", port_, backend.Port()) : Forward("udp", port_, backend.Port());
  endpoint.localIp = param.localIp;
  if (param.withHeader) {
    endpoint.paths[0].inIp = param.hopIp;
  } else {
    endpoint.endpointIp = param.hopIp;
  }
  Config config;
  config.clientId = kRelayClientId;
  config.endpoints = {endpoint};
  ASSERT_TRUE(Start(config));
  UdpSocket client(param.localIp);
  client.SetBufferSizes(1 << 20);
  const std::string header = param.withHeader ? RelayHeader(backend.Port()) : "";

  const std::string largest = Patterned(param.largest);
  ASSERT_TRUE(client.SendTo(largest, param.localIp, port_)) << std::strerror(client.Error());
  const std::optional<Datagram> forwarded = backend.Next();
  ASSERT_TRUE(forwarded);
  ASSERT_EQ(forwarded->data.size(), header.size() + largest.size());
  EXPECT_TRUE(forwarded->data == header + largest);
  const std::optional<Datagram> reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->data == forwarded->data);

  std::vector<std::size_t> refused;
  if (param.clientMax > param.largest) refused = {param.largest + 1, param.clientMax};
  const std::string hop = Bracketed(param.hopIp) + ":" + std::to_string(backend.Port());
  const std::string line = "Can't Write a datagram to udp/" + hop + ": write udp " + Bracketed(param.hopIp) + ":" +
                           std::to_string(forwarded->port) + "->" + hop + ": write: message too long";
  for (std::size_t size : refused) ASSERT_TRUE(client.SendTo(Patterned(size), param.localIp, port_)) << size;
  ASSERT_TRUE(client.SendTo("after", param.localIp, port_));
  const std::optional<Datagram> after = backend.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(Hex(after->data), Hex(header + "after")) << "a refused datagram went out cut";
  EXPECT_EQ(after->port, forwarded->port) << "the client's entry ended";
  EXPECT_TRUE(WaitForMessages(line, refused.size())) << Farlo().Stderr();
  EXPECT_EQ(CountMessages(line), refused.size()) << Farlo().Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Farlo, WholeDatagrams,
    ::testing::Values(WholeDatagramCase{"Ipv4WithoutHeader", "127.0.0.1", "127.0.0.1", false, 65507, 65507},
                      WholeDatagramCase{"Ipv4BehindHeader", "127.0.0.1", "127.0.0.1", true, 65483, 65507},
                      WholeDatagramCase{"Ipv6WithoutHeader", "::1", "::1", false, 65527, 65527},
                      WholeDatagramCase{"Ipv6ClientToIpv4HopWithoutHeader", "::1", "127.0.0.1", false, 65507, 65527},
                      WholeDatagramCase{"Ipv6ClientBehindHeader", "::1", "127.0.0.1", true, 65483, 65527}),
    ByName());

TEST_F(UdpForwarding, LogsEachDatagramItCannotOpenABackendSocketFor) {
  port_ = FreePort(Transport::Udp);
  Endpoint endpoint = Forward("udp", port_, 0);
  endpoint.endpointPort = 70000;
  Config config;
  config.endpoints = {endpoint};
  ASSERT_TRUE(Start(config));
  EXPECT_EQ(Messages()[1],
            "Endpoint: 127.0.0.1:70000 Listen Address: 127.0.0.1:" + std::to_string(port_) + " to 127.0.0.1:70000");
  const std::string line =
      "Can't proxy a datagram to udp/127.0.0.1:70000: dial udp 127.0.0.1:70000: connect: invalid argument";
  UdpSocket client;

  ASSERT_TRUE(client.SendTo("first", "127.0.0.1", port_));
  ASSERT_TRUE(WaitForMessages(line, 1));
  ASSERT_TRUE(client.SendTo("second", "127.0.0.1", port_));
  ASSERT_TRUE(WaitForMessages(line, 2));
  EXPECT_EQ(Messages().size(), 4u) << Farlo().Stderr();
}

// Whether this build reserves shadow memory, which alone takes more address space than a limit
// that a plain build lives within.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
constexpr bool kShadowMemory = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kShadowMemory = false;
#endif

// An endpoint costs little until it has clients: ten thousand of them open and serve within an
// address space of 2 GiB.
TEST_F(UdpForwarding, TenThousandEndpointsFitInTwoGibibytesOfAddressSpace) {
  constexpr std::size_t kEndpoints = 10000;
  if (kShadowMemory) GTEST_SKIP() << "a sanitizer's shadow memory does not fit the limit";
  if (!test_support::EnsureOpenFileLimit(kEndpoints + 200)) GTEST_SKIP() << "too few descriptors allowed";
  UdpBackend backend;
  port_ = FreePort(Transport::Udp);
  Config config;
  // The system picks the port of each but the last, which the test knows.
  config.endpoints.assign(kEndpoints - 1, Forward("udp", 0, backend.Port()));
  config.endpoints.push_back(Forward("udp", port_, backend.Port()));
  test_support::ChildOptions options = DefaultOptions();
  options.addressSpaceLimit = 2ul << 30;
  ASSERT_TRUE(Start(config, options));

  UdpSocket client;
  ASSERT_TRUE(client.SendTo("to the last", "127.0.0.1", port_));
  const std::optional<Datagram> forwarded = backend.Next();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->data, "to the last");
  const std::optional<Datagram> reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "to the last");
  EXPECT_EQ(Messages().size(), 1 + kEndpoints) << "more than the endpoint lines were logged";
}

TEST_F(UdpForwarding, ServesTcpAndUdpOnTheSameLocalPort) {
  test_support::TcpEcho tcpBackend;
  UdpBackend udpBackend;
  port_ = test_support::FreePortForBoth();
  Config config;
  config.endpoints = {Forward("tcp", port_, tcpBackend.Port()), Forward("udp", port_, udpBackend.Port())};
  ASSERT_TRUE(Start(config));

  test_support::TcpConnection tcpClient = test_support::ConnectTcp("127.0.0.1", port_);
  ASSERT_TRUE(tcpClient.Valid());
  ASSERT_TRUE(tcpClient.SendAll("over tcp"));
  tcpClient.ShutdownWrite();
  EXPECT_EQ(tcpClient.ReceiveToEnd().data, "over tcp");
  UdpSocket udpClient;
  ASSERT_TRUE(udpClient.SendTo("over udp", "127.0.0.1", port_));
  const std::optional<Datagram> reply = udpClient.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "over udp");
}

// Answers an A query for any name with 127.0.0.9.
std::optional<std::string> AnswerWithLoopback(const Datagram& query) {
  const std::string& q = query.data;
  // A DNS message has a 12-byte header, then the name as labels led by their length, closed by a
  // zero byte. For probe.farlo.test, end goes 12, 18, 24, 29, and the 5 bytes added after the loop
  // make it 34. The cast keeps a length above 127 from going negative where char is signed.
  std::size_t end = 12;
  while (end < q.size() && q[end] != 0) end += 1 + static_cast<unsigned char>(q[end]);
  end += 1 + 4;  // the root label, then type and class
  // A label length can carry end past the data, and type or class can be cut off; such a query
  // gets no answer.
  if (q.size() < 12 || end > q.size()) return std::nullopt;
  std::string answer = q.substr(0, 2);
  answer += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10);
  answer += q.substr(12, end - 12);
  answer += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x09", 16);
  return answer;
}

TEST_F(UdpForwarding, CarriesADnsExchangeOfDig) {
  const std::string dig = FindProgram("dig");
  if (dig.empty()) GTEST_SKIP() << "dig is not installed";
  UdpBackend server("127.0.0.1", AnswerWithLoopback);
  ASSERT_TRUE(StartTo(server.Port()));

  test_support::ChildOptions options;
  // The single try of five seconds ends before the 15 s limit on the child, and +short leaves just
  // the address in the output.
  options.argv = {dig, "@127.0.0.1", "-p", std::to_string(port_), "+tries=1", "+time=5", "+short", "probe.farlo.test", "A"};
  const test_support::Finished answered = test_support::RunToEnd(options, 15s);

  EXPECT_EQ(answered.exit.status, 0) << answered.err;
  EXPECT_EQ(answered.out, "127.0.0.9\n") << answered.err;
  const std::optional<Datagram> query = server.Next();
  ASSERT_TRUE(query);
  // The literal is split because a hex escape takes all hex digits that follow: unsplit, \x05
  // would swallow the f of farlo.
  EXPECT_NE(query->data.find("\x05probe\x05" "farlo\x04test"), std::string::npos);
}

}  // namespace
}  // namespace farlo_process
