// Turning configured endpoints into listeners: the endpoint lines, what is skipped, what fails,
// and which clients each kind of local address serves.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::FreePort;
using test_support::RunToEnd;
using test_support::StreamEnd;
using test_support::Transport;

// Writes configurations, runs farlo on them and checks which listeners result, through the log
// messages, the exit status and real TCP and UDP clients. Configurations that should work go
// through Start or StartOnFile and end with StopWith, while those that should fail run to their
// end with RunToEnd and are judged by MessagesOf. Ports come from FreePort or from sockets the
// test holds itself, and Port turns them into the text that expected messages contain. Where a
// case table cannot know a port in advance, it carries the placeholder PORT, which the test
// replaces before use.
std::string Port(std::int64_t port) { return std::to_string(port); }

// The system's text for an error, as a reason in the log: lower case first. The wording is the C
// library's own ("cannot assign requested address" in glibc, "can't assign requested address" on
// macOS).
std::string SystemReason(int errnoValue) {
  std::string text = std::system_category().message(errnoValue);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class Endpoints : public FarloTest {};

TEST_F(Endpoints, LogOneLinePerOpenedEndpointInFileOrder) {
  if (!test_support::LoopbackIpv6Available()) GTEST_SKIP() << "no IPv6 loopback";
  const std::uint16_t viaRelay = FreePort(Transport::Tcp);
  const std::uint16_t ipv6 = FreePort(Transport::Tcp);
  const std::uint16_t wildcard = FreePort(Transport::Tcp);
  const std::uint16_t mapped = FreePort(Transport::Tcp);
  const std::uint16_t zoned = FreePort(Transport::Udp);
  // A case without a line is an endpoint that is configured but must be skipped without a message.
  struct Case {
    Endpoint endpoint;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {ThroughRelay("tcp", viaRelay, 700),
       "Endpoint: 10.0.0.1:443 Listen Address: 127.0.0.1:" + Port(viaRelay) + " to 127.0.0.1:700"},
      {Endpoint{"tcp", "::1", ipv6, "0:0:0:0:0:0:0:1", 8080, {}},
       "Endpoint: 0:0:0:0:0:0:0:1:8080 Listen Address: [::1]:" + Port(ipv6) + " to [::1]:8080"},
      {Endpoint{"TCP", "127.0.0.1", FreePort(Transport::Tcp), "127.0.0.1", 80, {}}, std::nullopt},
      {Endpoint{"tcp", "", wildcard, "localhost", 80, {}},
       "Endpoint: localhost:80 Listen Address: :" + Port(wildcard) + " to :80"},
      {Endpoint{"tcp", "::ffff:127.0.0.1", mapped, "127.000.000.001", 70000, {}},
       "Endpoint: 127.000.000.001:70000 Listen Address: 127.0.0.1:" + Port(mapped) + " to 127.0.0.1:70000"},
      {Endpoint{"udp", "127.0.0.1", 0, "2001:DB8:0:0:1:0:0:1", 53, {}},
       "Endpoint: 2001:DB8:0:0:1:0:0:1:53 Listen Address: 127.0.0.1:0 to [2001:db8::1:0:0:1]:53"},
      {Endpoint{"sctp", "127.0.0.1", 0, "127.0.0.1", 80, {}}, std::nullopt},
      {Endpoint{"udp", "::1", zoned, "fe80::1%lo", 53, {}},
       "Endpoint: fe80::1%lo:53 Listen Address: [::1]:" + Port(zoned) + " to :53"},
  };
  Config config;
  std::vector<std::string> expected = {"Starting..."};
  // Skipped endpoints go into the configuration but not into the expected list, so the comparison
  // covers both the order of the lines and the silence about the skipped ones.
  for (const Case& c : cases) {
    config.endpoints.push_back(c.endpoint);
    if (c.line) expected.push_back(*c.line);
  }

  ASSERT_TRUE(Start(config));
  EXPECT_EQ(Messages(), expected);
  EXPECT_TRUE(StopWith(SIGTERM));
}

TEST_F(Endpoints, SkipTypesOtherThanLowerCaseTcpAndUdpSilently) {
  const std::uint16_t upper = FreePort(Transport::Tcp);
  const std::uint16_t mixed = FreePort(Transport::Udp);
  const std::uint16_t opened = FreePort(Transport::Tcp);
  Config config;
  // The endpoint with an empty type shares its port with the "TCP" one, so the single connection
  // attempt below covers both.
  config.endpoints = {Forward("TCP", upper, 9), Forward("Udp", mixed, 9), Forward("", upper, 9),
                      Forward("tcp", opened, 9)};

  ASSERT_TRUE(Start(config));
  // Endpoints open in file order, so the skipped ones would be listening by now.
  EXPECT_EQ(Messages().size(), 2u) << Farlo().Stderr();
  const test_support::TcpConnection refused = test_support::ConnectTcp("127.0.0.1", upper);
  EXPECT_FALSE(refused.Valid());
  // The exact error matters: a refusal shows that nothing listens on the port, which a timeout
  // would not.
  EXPECT_EQ(refused.Error(), ECONNREFUSED);
  EXPECT_TRUE(StopWith(SIGTERM));
}

TEST_F(Endpoints, DecodeKeysRegardlessOfCaseAndSkipWhatDoesNotFit) {
  const std::uint16_t port = FreePort(Transport::Tcp);
  // The later of two spellings wins; a string where a number belongs leaves zero; unknown
  // members, a null path and an element that is not an object change nothing.
  const std::string document = R"({"clientid": 5, "Endpoints": [{"TYPE": "tcp", "localip": "127.0.0.1",
      "LOCALPORT": 1, "localPort": )" + Port(port) + R"(, "endpointIP": "10.1.2.3", "endpointPort": "80",
      "extra": {"a": [1, 2]}, "paths": null}, 7]})";

  ASSERT_TRUE(StartOnFile(document, 1, DefaultOptions()));
  // The text "80" leaves the destination port at 0, so both destination addresses end in ":0". The
  // listen port is the later localPort and not 1, and the element 7 adds no line.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Starting...", "Endpoint: 10.1.2.3:0 Listen Address: 127.0.0.1:" + Port(port) +
                                               " to 10.1.2.3:0"}));
  EXPECT_TRUE(StopWith(SIGTERM));
}

struct NothingToOpenCase {
  const char* name;
  std::string contents;  // "PORT" stands for a free port
};

class NothingToOpen : public FarloTest, public ::testing::WithParamInterface<NothingToOpenCase> {};

// Contents that cannot be used differ from a file that cannot be read: the process does not exit
// with status 1 but stays up without listeners until it is stopped. The messages are read after
// the stop, so a line logged while stopping would fail the test as well.
TEST_P(NothingToOpen, LogsOnlyStartingAndStopsOnSigterm) {
  std::string contents = GetParam().contents;
  // Some of the contents, such as the empty file, have no placeholder and are used as they are.
  if (const auto at = contents.find("PORT"); at != std::string::npos) {
    contents.replace(at, 4, Port(FreePort(Transport::Tcp)));
  }

  ASSERT_TRUE(StartOnFile(contents, 0, DefaultOptions()));
  ASSERT_TRUE(StopWith(SIGTERM));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Starting..."});
}

// Complete and valid by itself, so a case built from it opens nothing solely because of what was
// added to it or cut off.
const std::string kOneEndpoint =
    R"({"endpoints": [{"type": "tcp", "localIp": "127.0.0.1", "localPort": PORT, "endpointIp": "127.0.0.1",
    "endpointPort": 9}]})";

// Truncated drops the last two characters, the "]}" that closes the list and the document.
// Together with the cases that append text, it shows that an endpoint which is complete in itself
// is not opened when the document as a whole is malformed.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, NothingToOpen,
    ::testing::Values(NothingToOpenCase{"EmptyFile", ""}, NothingToOpenCase{"NotJson", "endpoints: tcp"},
                      NothingToOpenCase{"EmptyList", R"({"clientId": 1, "endpoints": []})"},
                      NothingToOpenCase{"NullList", R"({"endpoints": null})"},
                      NothingToOpenCase{"ByteOrderMark", "\xEF\xBB\xBF" + kOneEndpoint},
                      NothingToOpenCase{"TextAfterTheDocument", kOneEndpoint + " x"},
                      NothingToOpenCase{"TwoDocuments", kOneEndpoint + "{}"},
                      NothingToOpenCase{"Truncated", kOneEndpoint.substr(0, kOneEndpoint.size() - 2)}),
    ByName());

// Says why listening fails: the test's own socket has the port, the same endpoint is listed twice,
// or the configured address or port cannot be bound at all.
enum class PortSource { HeldByTest, TakenByEarlierEndpoint, Configured };

struct ListenFailureCase {
  const char* name;
  std::string type;
  std::string localIp;
  PortSource source;
  std::int64_t configuredPort;
  std::string expected;  // "PORT" stands for the port
};

class ListenFailure : public FarloTest, public ::testing::WithParamInterface<ListenFailureCase> {};

TEST_P(ListenFailure, LogsTheErrorAndExitsOne) {
  const ListenFailureCase& param = GetParam();
  // Both sockets are declared at function scope so that the one created below still holds its port
  // while the child runs.
  std::optional<test_support::TcpListener> heldTcp;
  std::optional<test_support::UdpSocket> heldUdp;
  // Kept in 64 bits because the cases include 70000 and -1; a 16-bit port would turn them into
  // 4464 and 65535, which are valid.
  std::int64_t port = param.configuredPort;
  if (param.source == PortSource::HeldByTest && param.type == "tcp") port = heldTcp.emplace(param.localIp).Port();
  if (param.source == PortSource::HeldByTest && param.type == "udp") port = heldUdp.emplace(param.localIp).Port();
  if (param.source == PortSource::TakenByEarlierEndpoint) {
    port = FreePort(param.type == "tcp" ? Transport::Tcp : Transport::Udp);
  }
  Endpoint endpoint = Forward(param.type, 0, 9);
  endpoint.localIp = param.localIp;
  endpoint.localPort = port;
  Config config;
  // The same endpoint goes in twice, so the first takes the free port and the second collides with
  // it.
  if (param.source == PortSource::TakenByEarlierEndpoint) config.endpoints.push_back(endpoint);
  config.endpoints.push_back(endpoint);
  dir_.Write("farlo.json", config.Json());
  std::string expected = param.expected;
  // Each expected text must contain PORT, since replace throws when find returns npos.
  expected.replace(expected.find("PORT"), 4, Port(port));

  const test_support::Finished finished = RunToEnd(DefaultOptions());

  EXPECT_EQ(finished.exit.status, 1) << finished.err;
  // Only messages that start with "Error: " are kept, because an earlier endpoint may have logged
  // its own line before the failure. Comparing the whole list also requires that there is exactly
  // one error.
  std::vector<std::string> errors;
  for (const std::string& message : MessagesOf(finished.err)) {
    if (message.rfind("Error: ", 0) == 0) errors.push_back(message);
  }
  EXPECT_EQ(errors, std::vector<std::string>{expected}) << finished.err;
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ListenFailure,
    ::testing::Values(
        ListenFailureCase{"TcpPortHeldByAnotherProcess", "tcp", "127.0.0.1", PortSource::HeldByTest, 0,
                          "Error: listen tcp4 127.0.0.1:PORT: bind: address already in use"},
        ListenFailureCase{"TcpPortOfAnEarlierEndpoint", "tcp", "127.0.0.1", PortSource::TakenByEarlierEndpoint, 0,
                          "Error: listen tcp4 127.0.0.1:PORT: bind: address already in use"},
        ListenFailureCase{"UdpPortHeldByAnotherProcess", "udp", "127.0.0.1", PortSource::HeldByTest, 0,
                          "Error: listen udp4 127.0.0.1:PORT: bind: address already in use"},
        ListenFailureCase{"UdpPortOfAnEarlierEndpoint", "udp", "127.0.0.1", PortSource::TakenByEarlierEndpoint, 0,
                          "Error: listen udp4 127.0.0.1:PORT: bind: address already in use"},
        ListenFailureCase{"TcpPortAboveRange", "tcp", "127.0.0.1", PortSource::Configured, 70000,
                          "Error: listen tcp4 127.0.0.1:PORT: bind: invalid argument"},
        ListenFailureCase{"UdpPortAboveRange", "udp", "127.0.0.1", PortSource::Configured, 70000,
                          "Error: listen udp4 127.0.0.1:PORT: bind: invalid argument"},
        ListenFailureCase{"TcpNegativePort", "tcp", "127.0.0.1", PortSource::Configured, -1,
                          "Error: listen tcp4 127.0.0.1:PORT: bind: invalid argument"},
        ListenFailureCase{"AddressNotOfThisHost", "tcp", "192.0.2.1", PortSource::Configured, 8080,
                          "Error: listen tcp4 192.0.2.1:PORT: bind: " + SystemReason(EADDRNOTAVAIL)}),
    ByName());

// Each case starts from a valid endpoint with a relay, and spoil changes one thing in it, so the
// failure can be traced to that change.
struct UnencodableCase {
  const char* name;
  std::string type;
  std::function<void(Endpoint&)> spoil;
};

class UnencodablePath : public FarloTest, public ::testing::WithParamInterface<UnencodableCase> {};

TEST_P(UnencodablePath, EndsTheProcessBeforeAnythingListens) {
  Endpoint broken = ThroughRelay(GetParam().type, FreePort(Transport::Tcp), 700);
  GetParam().spoil(broken);
  Config config;
  // A valid endpoint comes first on purpose: if endpoints were checked only as they are opened,
  // its line would be logged before the error.
  config.endpoints = {Forward("tcp", FreePort(Transport::Tcp), 9), broken};
  dir_.Write("farlo.json", config.Json());

  const test_support::Finished finished = RunToEnd(DefaultOptions());

  EXPECT_EQ(finished.exit.status, 1);
  const std::vector<std::string> messages = MessagesOf(finished.err);
  // Exactly two messages, "Starting..." and the error, show that the first endpoint was not opened
  // either.
  ASSERT_EQ(messages.size(), 2u) << finished.err;
  EXPECT_EQ(messages[0], "Starting...");
  EXPECT_EQ(messages[1].rfind("Error: ", 0), 0u) << messages[1];
  // The error must name the endpoint at fault. Its address is read after spoil has run, so the
  // IPv6 case looks for the changed destination.
  EXPECT_NE(messages[1].find(broken.endpointIp + ":443"), std::string::npos) << messages[1];
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, UnencodablePath,
    ::testing::Values(UnencodableCase{"NineteenNodes", "tcp",
                                      [](Endpoint& endpoint) { endpoint.paths.resize(19, endpoint.paths[0]); }},
                      UnencodableCase{"Ipv6Destination", "tcp",
                                      [](Endpoint& endpoint) { endpoint.endpointIp = "2001:db8::1"; }},
                      UnencodableCase{"HostNameAsRelayIn", "udp",
                                      [](Endpoint& endpoint) { endpoint.paths[0].inIp = "relay.example"; }},
                      UnencodableCase{"EmptyRelayOut", "tcp", [](Endpoint& endpoint) { endpoint.paths[0].outIp = ""; }}),
    ByName());

// The destination's text comes from the configuration file as it stands: whatever it holds, each
// message stays one line of the log, so that it cannot pass for lines of its own.
class DestinationText : public FarloTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A line break followed by text in the form of a complete log line, time stamp included.
  static constexpr const char* kForged =
      "10.0.0.1\n2026/01/01 00:00:00 Endpoint: 10.0.0.1:443 Listen Address: 127.0.0.1:1 to 127.0.0.1:2";
  // The same text as the log must show it, with the line break written as a backslash and the
  // letter n.
  static constexpr const char* kShown =
      "10.0.0.1\\n2026/01/01 00:00:00 Endpoint: 10.0.0.1:443 Listen Address: 127.0.0.1:1 to 127.0.0.1:2";
};

// The text can reach the log in two ways. With a relay the destination has to be an IPv4 address,
// so the run fails and the error holds the text twice; without one the endpoint opens and the text
// stands in its line.
TEST_P(DestinationText, StaysOnTheLineOfItsMessage) {
  const bool viaRelay = GetParam();
  const std::uint16_t port = FreePort(Transport::Tcp);
  Endpoint endpoint = viaRelay ? ThroughRelay("tcp", port, 700) : Forward("tcp", port, 443);
  endpoint.endpointIp = kForged;
  Config config;
  config.endpoints = {endpoint};

  if (viaRelay) {
    dir_.Write("farlo.json", config.Json());
    const test_support::Finished finished = RunToEnd(DefaultOptions());
    EXPECT_EQ(finished.exit.status, 1);
    EXPECT_EQ(MessagesOf(finished.err),
              (std::vector<std::string>{"Starting...", std::string("Error: endpoint ") + kShown + ":443 on tcp/127.0.0.1:" +
                                                           Port(port) + ": endpointIp \"" + kShown +
                                                           "\" is not an IPv4 address"}));
    return;
  }
  // Without a relay the unusable destination is not fatal: the endpoint still opens, and its
  // target is shown as ":443" without an address.
  ASSERT_TRUE(Start(config));
  // Read before the stop, which may log a line of its own.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Starting...", std::string("Endpoint: ") + kShown +
                                                                     ":443 Listen Address: 127.0.0.1:" + Port(port) +
                                                                     " to :443"}));
  EXPECT_TRUE(StopWith(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, DestinationText, ::testing::Bool(),
                         [](const auto& testCase) {
                           return testCase.param ? "InTheErrorOfAnUnencodablePath" : "InTheEndpointLine";
                         });

// clientIp and refusedIp each serve twice, as the address the client uses for itself and as the
// one it sends to, so both always belong to the same family.
struct AddressingCase {
  const char* name;
  Transport transport;
  std::string localIp;
  std::string shownIp;  // the frontend's IP as the endpoint line prints it
  std::string clientIp;
  std::string refusedIp;
  std::string backendIp;
};

class FrontendAddress : public FarloTest, public ::testing::WithParamInterface<AddressingCase> {};

TEST_P(FrontendAddress, ServesClientsOfItsFamilyOnly) {
  if (!test_support::LoopbackIpv6Available()) GTEST_SKIP() << "no IPv6 loopback";
  const AddressingCase& param = GetParam();
  const bool tcp = param.transport == Transport::Tcp;
  // Only the backend of the case's transport is created, but both are declared here so that it
  // lives until the end of the test.
  std::optional<test_support::TcpEcho> tcpBackend;
  std::optional<test_support::UdpBackend> udpBackend;
  const std::uint16_t backendPort =
      tcp ? tcpBackend.emplace(param.backendIp).Port() : udpBackend.emplace(param.backendIp).Port();
  const std::uint16_t port = FreePort(param.transport);
  Endpoint endpoint = Forward(tcp ? "tcp" : "udp", port, backendPort);
  endpoint.localIp = param.localIp;
  endpoint.endpointIp = param.backendIp;
  Config config;
  config.endpoints = {endpoint};

  ASSERT_TRUE(Start(config));
  // An empty shownIp makes the searched text " Listen Address: :PORT to ", which is how an address
  // that is empty or cannot be parsed is shown.
  EXPECT_NE(Messages()[1].find(" Listen Address: " + param.shownIp + ":" + Port(port) + " to "), std::string::npos)
      << Messages()[1];
  if (tcp) {
    test_support::TcpConnection client = test_support::ConnectTcp(param.clientIp, port);
    ASSERT_TRUE(client.Valid()) << std::strerror(client.Error());
    ASSERT_TRUE(client.SendAll("ping"));
    // Closing the sending side first checks that the end of the stream is passed on while the
    // reply still gets through: the client must receive "ping" and then a regular end.
    client.ShutdownWrite();
    const auto rest = client.ReceiveToEnd();
    EXPECT_EQ(rest.data, "ping");
    EXPECT_EQ(rest.end, StreamEnd::Eof);
    // The same port is tried over the other address family, so a listener that accepted both would
    // be noticed here.
    const test_support::TcpConnection refused = test_support::ConnectTcp(param.refusedIp, port);
    EXPECT_FALSE(refused.Valid());
    EXPECT_EQ(refused.Error(), ECONNREFUSED) << std::strerror(refused.Error());
  } else {
    test_support::UdpSocket client(param.clientIp);
    ASSERT_TRUE(client.SendTo("ping", param.clientIp, port));
    const std::optional<test_support::Datagram> forwarded = udpBackend->Next();
    ASSERT_TRUE(forwarded);
    // The backend sees the datagram coming from its own loopback address, also when the client
    // used IPv6 and the backend is IPv4.
    EXPECT_EQ(forwarded->ip, param.backendIp);
    const std::optional<test_support::Datagram> reply = client.Receive();
    ASSERT_TRUE(reply) << std::strerror(client.Error());
    EXPECT_EQ(reply->data, "ping");
    // The reply must come from the very address and port the client sent to, not from the socket
    // that talks to the backend.
    EXPECT_EQ(reply->ip, param.clientIp);
    EXPECT_EQ(reply->port, port);
    test_support::UdpSocket refused(param.refusedIp);
    // UDP has no handshake that could be refused. Only a connected socket gets the port
    // unreachable answer reported, so the send succeeds and ECONNREFUSED appears at the receive
    // that follows.
    ASSERT_TRUE(refused.Connect(param.refusedIp, port));
    ASSERT_TRUE(refused.Send("ping"));
    EXPECT_FALSE(refused.Receive());
    EXPECT_EQ(refused.Error(), ECONNREFUSED) << std::strerror(refused.Error());
  }
  EXPECT_TRUE(StopWith(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, FrontendAddress,
    ::testing::Values(
        AddressingCase{"TcpIpv6", Transport::Tcp, "::1", "[::1]", "::1", "127.0.0.1", "::1"},
        AddressingCase{"TcpIpv4Mapped", Transport::Tcp, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", "::1",
                       "127.0.0.1"},
        AddressingCase{"TcpEmptyIsIpv6Only", Transport::Tcp, "", "", "::1", "127.0.0.1", "127.0.0.1"},
        AddressingCase{"TcpUnparsableIsIpv6Only", Transport::Tcp, "localhost", "", "::1", "127.0.0.1", "127.0.0.1"},
        AddressingCase{"UdpIpv6", Transport::Udp, "::1", "[::1]", "::1", "127.0.0.1", "::1"},
        AddressingCase{"UdpIpv4Mapped", Transport::Udp, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", "::1",
                       "127.0.0.1"},
        AddressingCase{"UdpEmptyIsIpv6Only", Transport::Udp, "", "", "::1", "127.0.0.1", "127.0.0.1"}),
    ByName());

}  // namespace
}  // namespace farlo_process
