// The route header vectors kept for relay operators (contrib/route_header_vectors.json) are what
// farlo's encoder writes, and the reference decoder (contrib/route_header_decode.py) reads the
// header that the built farlo sends in front of a TCP stream and of a datagram.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "farlo/core/config.hpp"
#include "farlo/core/route_header.hpp"
#include "support/peers.hpp"
#include "support/process_harness.hpp"

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened comes back as an empty string, which the JSON parser in the vectors
// test then rejects by throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Writes two lower-case digits per byte with one space between bytes and none at the ends, so 0x0A
// 0xFF becomes "0a ff". The vectors' header strings are compared with this text exactly, spacing
// and case included.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

TEST(RouteHeaderVectors, AreWhatFarloEncodes) {
  const auto document = nlohmann::json::parse(ReadFile(std::string(SOURCE_DIR) + "/contrib/route_header_vectors.json"));
  // Without a minimum, an empty list would let the loop below pass without checking anything.
  ASSERT_GE(document.at("vectors").size(), 3u);
  for (const auto& vector : document.at("vectors")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    // The configuration goes through farlo's own parser, so a vector covers parsing as well as
    // encoding.
    const farlo::ClientConfig config = farlo::DecodeClientConfig(vector.at("configuration").dump());
    ASSERT_EQ(config.Endpoints.size(), 1u);
    const auto header = farlo::BuildHeader(config.Endpoints[0], config.ClientID);
    // The result holds either the header bytes or a string. The streamed std::get runs only when
    // the assertion fails, so it does not throw on success.
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(header)) << std::get<std::string>(header);
    EXPECT_EQ(Hex(std::get<std::vector<std::uint8_t>>(header)), vector.at("header").get<std::string>());
  }
}

// A two-node path whose first node is a peer of the test on loopback; the client's payload
// follows the header.
class DecoderOnFarloBytes : public ::testing::TestWithParam<const char*> {};

TEST_P(DecoderOnFarloBytes, ReadsTheHeaderAndCountsThePayload) {
#ifndef PYTHON3_EXECUTABLE
  GTEST_SKIP() << "python3 was not found when the build was configured";
#else
  const std::string type = GetParam();
  const bool udp = type == "udp";
  test_support::TcpListener tcpRelay;
  test_support::UdpBackend udpRelay("127.0.0.1", test_support::UdpBackend::Silent);
  const std::uint16_t relayPort = udp ? udpRelay.Port() : tcpRelay.Port();
  const std::uint16_t localPort = test_support::FreePort(udp ? test_support::Transport::Udp : test_support::Transport::Tcp);
  // Serves both as the source of farlo's configuration and as the decoder's expected output. The
  // client ID is above 2147483647, so reading it as a signed 32-bit number would show, and 7 is
  // the length of "payload".
  const nlohmann::json expected = {
      {"clientId", 4000000000u},
      {"endpointIp", "198.51.100.20"},
      {"endpointPort", 443},
      {"paths",
       {{{"inIp", "127.0.0.1"}, {"inPort", relayPort}, {"outIp", "203.0.113.11"}},
        {{"inIp", "203.0.113.20"}, {"inPort", 7000}, {"outIp", "203.0.113.21"}}}},
      {"bytesAfterHeader", 7}};
  nlohmann::json endpoint = {{"type", type}, {"localIp", "127.0.0.1"}, {"localPort", localPort}};
  for (const char* key : {"endpointIp", "endpointPort", "paths"}) endpoint[key] = expected[key];
  const nlohmann::json config = {{"clientId", expected["clientId"]}, {"endpoints", {endpoint}}};

  test_support::TempDir dir;
  test_support::ChildOptions options;
  options.argv = {FARLO_BINARY, "-config", dir.Write("farlo.json", config.dump())};
  test_support::Child farlo(std::move(options));
  // Sending must wait for this line: before the endpoint is open, a TCP connect would be refused
  // and a datagram lost.
  ASSERT_TRUE(farlo.WaitForStderr("Endpoint: ", 10s)) << farlo.Stderr();

  std::string received;
  if (udp) {
    test_support::UdpSocket client;
    ASSERT_TRUE(client.SendTo("payload", "127.0.0.1", localPort));
    const auto datagram = udpRelay.Next(5s);
    ASSERT_TRUE(datagram) << farlo.Stderr();
    received = datagram->data;
  } else {
    test_support::TcpConnection client = test_support::ConnectTcp("127.0.0.1", localPort);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(client.SendAll("payload"));
    // Ending the client's sending side lets the end of stream travel through farlo, so that
    // ReceiveToEnd below finishes with Eof and the capture is known to be complete.
    client.ShutdownWrite();
    auto forwarded = tcpRelay.Accept();
    ASSERT_TRUE(forwarded) << farlo.Stderr();
    const auto rest = forwarded->ReceiveToEnd();
    EXPECT_EQ(rest.end, test_support::StreamEnd::Eof);
    received = rest.data;
  }
  farlo.Signal(SIGTERM);
  ASSERT_TRUE(farlo.WaitExit(5s));

  test_support::ChildOptions decoder;
  decoder.argv = {PYTHON3_EXECUTABLE, std::string(SOURCE_DIR) + "/contrib/route_header_decode.py"};
  if (udp) decoder.argv.push_back("--udp");
  decoder.argv.push_back(dir.Write("received", received));
  const test_support::Finished run = test_support::RunToEnd(std::move(decoder), 30s);
  ASSERT_EQ(run.exit.status, 0) << run.err;
  // With exceptions turned off, output that is not JSON parses to a discarded value, which equals
  // nothing, so the check fails and prints the output instead of throwing. Key order does not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false), expected) << run.out;
#endif
}

// The parameter doubles as the endpoint type in the configuration and as the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Contrib, DecoderOnFarloBytes, ::testing::Values("tcp", "udp"),
                         [](const ::testing::TestParamInfo<const char*>& test) { return std::string(test.param); });

}  // namespace
