// The shipped configurations start farlo with exactly the endpoints their documentation promises.
// Each is started on a copy whose listening ports are moved to free ones; no traffic is sent.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/process_harness.hpp"

namespace {

using namespace std::chrono_literals;

struct ExampleCase {
  const char* name;
  const char* file;  // under config/
  bool ipv6;
  // The endpoint lines, with {PORT} for a listening port of the file: it becomes the free port
  // that took its place.
  std::vector<std::string> endpointLines;
};

void PrintTo(const ExampleCase& example, std::ostream* out) { *out << example.file; }

const std::vector<ExampleCase>& Cases() {
  static const std::vector<ExampleCase> cases = {
      {"Default", "farlo.json", false,
       {"Endpoint: 127.0.0.1:8080 Listen Address: 127.0.0.1:{18080} to 127.0.0.1:8080",
        "Endpoint: 127.0.0.1:5353 Listen Address: 127.0.0.1:{15353} to 127.0.0.1:5353"}},
      {"Tcp", "examples/tcp.json", false,
       {"Endpoint: 127.0.0.1:8080 Listen Address: 127.0.0.1:{18080} to 127.0.0.1:8080"}},
      {"TcpAndUdpOnOnePort", "examples/tcp-and-udp.json", false,
       {"Endpoint: 127.0.0.1:5353 Listen Address: 127.0.0.1:{15353} to 127.0.0.1:5353",
        "Endpoint: 127.0.0.1:5353 Listen Address: 127.0.0.1:{15353} to 127.0.0.1:5353"}},
      {"TwoNodePath", "examples/path.json", false,
       {"Endpoint: 198.51.100.20:443 Listen Address: 127.0.0.1:{18443} to 203.0.113.10:7000",
        "Endpoint: 198.51.100.53:53 Listen Address: 127.0.0.1:{15354} to 203.0.113.10:7000"}},
      {"Ipv6", "examples/ipv6.json", true, {"Endpoint: ::1:8080 Listen Address: [::1]:{18080} to [::1]:8080"}},
  };
  return cases;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// A free port for each distinct listening port of the document (TCP and UDP endpoints that share
// a port keep sharing it), written into the document.
::testing::AssertionResult MoveListeningPorts(nlohmann::json& document, std::map<std::int64_t, std::uint16_t>& moved) {
  std::set<std::uint16_t> taken;
  for (auto& endpoint : document.at("endpoints")) {
    const auto port = endpoint.at("localPort").get<std::int64_t>();
    if (port < 1 || port > 65535) {
      return ::testing::AssertionFailure() << "localPort " << port << " is not a port to listen on";
    }
    if (!moved.count(port)) {
      std::uint16_t free = 0;
      for (int attempt = 0; attempt < 20 && (free == 0 || taken.count(free)); ++attempt) {
        free = test_support::FreePortForBoth();
      }
      if (taken.count(free)) return ::testing::AssertionFailure() << "no distinct free port found";
      taken.insert(free);
      moved[port] = free;
    }
    endpoint["localPort"] = moved[port];
  }
  return ::testing::AssertionSuccess();
}

std::string FillPorts(const std::string& line, const std::map<std::int64_t, std::uint16_t>& moved) {
  static const std::regex placeholder(R"(\{(\d+)\})");
  std::string filled;
  auto rest = line.cbegin();
  for (std::sregex_iterator it(line.begin(), line.end(), placeholder), end; it != end; ++it) {
    filled.append(rest, (*it)[0].first);
    const auto port = moved.find(std::stoll((*it)[1].str()));
    filled += port == moved.end() ? "<port not in the file: " + (*it)[1].str() + ">" : std::to_string(port->second);
    rest = (*it)[0].second;
  }
  filled.append(rest, line.cend());
  return filled;
}

// What follows the "YYYY/MM/DD HH:MM:SS " stamp; a line without it is kept whole.
std::string MessageOf(const std::string& line) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch match;
  return std::regex_match(line, match, stamped) ? match[1].str() : line;
}

class ShippedConfiguration : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ShippedConfiguration, OpensTheDocumentedEndpoints) {
  const ExampleCase& example = GetParam();
  if (example.ipv6 && !test_support::LoopbackIpv6Available()) GTEST_SKIP() << "[::1] cannot be bound here";

  nlohmann::json document = nlohmann::json::parse(ReadFile(std::string(SOURCE_DIR) + "/config/" + example.file),
                                                  nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(document.is_object()) << example.file << " is not a JSON object";
  std::map<std::int64_t, std::uint16_t> moved;
  ASSERT_TRUE(MoveListeningPorts(document, moved));

  test_support::TempDir dir;
  test_support::ChildOptions options;
  options.argv = {FARLO_BINARY, "-config", dir.Write("farlo.json", document.dump())};
  test_support::Child farlo(std::move(options));

  const std::size_t expected = 1 + example.endpointLines.size();
  ASSERT_TRUE(farlo.WaitForStderrLines(expected, 10s)) << "log:\n" << farlo.Stderr();
  std::vector<std::string> messages;
  for (const std::string& line : farlo.StderrLines()) messages.push_back(MessageOf(line));
  ASSERT_EQ(messages.size(), expected) << "log:\n" << farlo.Stderr();
  EXPECT_EQ(messages[0], "Starting...");

  // The endpoints start side by side, so their lines may come in any order.
  std::vector<std::string> endpointLines(messages.begin() + 1, messages.end());
  std::vector<std::string> wanted;
  for (const std::string& line : example.endpointLines) wanted.push_back(FillPorts(line, moved));
  std::sort(endpointLines.begin(), endpointLines.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(endpointLines, wanted);

  // Once its endpoint lines are out, farlo takes the stop signal.
  farlo.Signal(SIGTERM);
  const auto exit = farlo.WaitExit(5s);
  ASSERT_TRUE(exit.has_value()) << "farlo still runs 5 s after SIGTERM";
  EXPECT_EQ(exit->status, 0) << "log:\n" << farlo.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Examples, ShippedConfiguration, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ExampleCase>& test) { return std::string(test.param.name); });

TEST(Examples, EveryShippedExampleIsChecked) {
  std::set<std::string> shipped;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/config/examples")) {
    if (entry.path().extension() == ".json") shipped.insert("examples/" + entry.path().filename().string());
  }
  std::set<std::string> checked;
  for (const ExampleCase& example : Cases()) {
    if (std::string(example.file).rfind("examples/", 0) == 0) checked.insert(example.file);
  }
  EXPECT_EQ(shipped, checked);
}

// The README's complete example is this file, shown whole; it must not drift from what is tested.
TEST(Examples, ReadmeShowsThePathExampleAsShipped) {
  const std::string readme = ReadFile(std::string(SOURCE_DIR) + "/README.md");
  const std::string fence = "```json\n";
  const auto start = readme.find(fence);
  ASSERT_NE(start, std::string::npos) << "README.md has no JSON example";
  const auto end = readme.find("```", start + fence.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(start + fence.size(), end - start - fence.size()),
            ReadFile(std::string(SOURCE_DIR) + "/config/examples/path.json"));
}

}  // namespace
