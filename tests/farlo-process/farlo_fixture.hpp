#pragma once
// Starts the built farlo on a configuration written from a small builder, and reads its log.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/process_harness.hpp"

namespace farlo_process {

using namespace std::chrono_literals;
using test_support::Millis;

struct Node {
  std::string inIp = "127.0.0.1";
  std::int64_t inPort = 0;
  std::string outIp = "172.16.0.9";
};

struct Endpoint {
  std::string type = "tcp";
  std::string localIp = "127.0.0.1";
  std::int64_t localPort = 0;
  std::string endpointIp = "127.0.0.1";
  std::int64_t endpointPort = 0;
  std::vector<Node> paths;

  bool Opens() const { return type == "tcp" || type == "udp"; }
};

struct Config {
  std::uint32_t clientId = 0;
  std::vector<Endpoint> endpoints;

  std::string Json() const {
    nlohmann::json document = {{"clientId", clientId}, {"endpoints", nlohmann::json::array()}};
    for (const Endpoint& endpoint : endpoints) {
      nlohmann::json entry = {{"type", endpoint.type},
                              {"localIp", endpoint.localIp},
                              {"localPort", endpoint.localPort},
                              {"endpointIp", endpoint.endpointIp},
                              {"endpointPort", endpoint.endpointPort}};
      if (!endpoint.paths.empty()) {
        entry["paths"] = nlohmann::json::array();
        for (const Node& node : endpoint.paths) {
          entry["paths"].push_back({{"inIp", node.inIp}, {"inPort", node.inPort}, {"outIp", node.outIp}});
        }
      }
      document["endpoints"].push_back(entry);
    }
    return document.dump();
  }
};

// A plain forwarding endpoint: 127.0.0.1:localPort to 127.0.0.1:backendPort.
inline Endpoint Forward(const std::string& type, std::uint16_t localPort, std::uint16_t backendPort) {
  Endpoint endpoint;
  endpoint.type = type;
  endpoint.localPort = localPort;
  endpoint.endpointPort = backendPort;
  return endpoint;
}

// The route header of client 7 to 10.0.0.1:443 through one relay at 127.0.0.1:relayPort whose
// outgoing address is 172.16.0.9.
inline Endpoint ThroughRelay(const std::string& type, std::uint16_t localPort, std::uint16_t relayPort) {
  Endpoint endpoint;
  endpoint.type = type;
  endpoint.localPort = localPort;
  endpoint.endpointIp = "10.0.0.1";
  endpoint.endpointPort = 443;
  endpoint.paths = {Node{"127.0.0.1", relayPort, "172.16.0.9"}};
  return endpoint;
}
inline constexpr std::uint32_t kRelayClientId = 7;
inline std::string RelayHeader(std::uint16_t relayPort) {
  std::string header = {0x18, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0A, static_cast<char>(0xBB),
                        0x01, 0x01, 0x00, 0x00, 0x7F};
  header += static_cast<char>(relayPort & 0xFF);
  header += static_cast<char>(relayPort >> 8);
  header += std::string{0x09, 0x00, 0x10, static_cast<char>(0xAC)};
  return header;
}

// Names a case of a parameterized test after its `name` member.
struct ByName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// What follows the "YYYY/MM/DD HH:MM:SS " stamp of a log line; nothing when the line has no stamp.
inline std::optional<std::string> LogMessage(const std::string& line) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, stamped)) return std::nullopt;
  return match[1].str();
}

inline std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  for (const unsigned char byte : bytes) {
    static const char* digits = "0123456789ABCDEF";
    out << digits[byte >> 4] << digits[byte & 0xF] << ' ';
  }
  return out.str();
}

// The messages of the log lines in `err` (see LogMessage); a line without a stamp is kept whole.
inline std::vector<std::string> MessagesOf(const std::string& err) {
  std::vector<std::string> messages;
  std::stringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) messages.push_back(LogMessage(line).value_or(line));
  return messages;
}

// Path of a program found in PATH, or empty.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Waits until the process catches, blocks or waits for `signalNumber`, so that sending it cannot
// end the process by the default action while it is still starting up. Where the system keeps no
// such record readable from outside, returns at once.
inline bool WaitUntilSignalHandled(pid_t pid, int signalNumber, Millis deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::uint64_t bit = std::uint64_t{1} << (signalNumber - 1);
  std::error_code error;
  if (!std::filesystem::is_directory(tasks, error)) return true;
  while (true) {
    // A thread inside sigwait has the awaited signals unblocked for the time of the wait, so
    // the other threads' masks and the waiting thread's wait channel both count.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
          if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
        }
      }
      std::ifstream wchan(task.path() / "wchan");
      std::string channel;
      if (std::getline(wchan, channel) && channel.find("sigtimedwait") != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Parameter cases print as their name.
template <class Case>
  requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class FarloTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return dir_.Path() + "/farlo.json"; }

  test_support::ChildOptions DefaultOptions() const {
    test_support::ChildOptions options;
    options.argv = {FARLO_BINARY, "-config", ConfigPath()};
    return options;
  }

  // Writes the configuration, starts farlo on it and waits until "Starting..." and one endpoint
  // line per opening endpoint are logged.
  ::testing::AssertionResult Start(const Config& config) { return Start(config, DefaultOptions()); }
  ::testing::AssertionResult Start(const Config& config, test_support::ChildOptions options) {
    const auto opening = std::count_if(config.endpoints.begin(), config.endpoints.end(),
                                       [](const Endpoint& endpoint) { return endpoint.Opens(); });
    return StartOnFile(config.Json(), static_cast<std::size_t>(opening), std::move(options));
  }
  ::testing::AssertionResult StartOnFile(const std::string& contents, std::size_t endpointLines,
                                         test_support::ChildOptions options) {
    dir_.Write("farlo.json", contents);
    farlo_ = std::make_unique<test_support::Child>(std::move(options));
    const std::size_t expected = 1 + endpointLines;
    if (!farlo_->WaitForStderrLines(expected, 10s)) {
      return ::testing::AssertionFailure() << "farlo did not log " << expected << " lines; its log:\n"
                                           << farlo_->Stderr();
    }
    const std::vector<std::string> messages = Messages();
    if (messages[0] != "Starting...") return ::testing::AssertionFailure() << "first line: " << messages[0];
    for (std::size_t i = 1; i < expected; ++i) {
      if (messages[i].rfind("Endpoint: ", 0) != 0) {
        return ::testing::AssertionFailure() << "not an endpoint line: " << messages[i] << "\nlog:\n"
                                             << farlo_->Stderr();
      }
    }
    return ::testing::AssertionSuccess();
  }

  test_support::Child& Farlo() { return *farlo_; }

  // The message of every complete line on farlo's standard error; a line without a stamp is kept
  // whole, so that comparing it fails visibly.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : farlo_->StderrLines()) messages.push_back(LogMessage(line).value_or(line));
    return messages;
  }

  std::size_t CountMessages(const std::string& message) const {
    const std::vector<std::string> messages = Messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
  }

  // Waits until `message` has been logged at least `count` times.
  ::testing::AssertionResult WaitForMessages(const std::string& message, std::size_t count, Millis deadline = 5s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (CountMessages(message) < count) {
      const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !farlo_->WaitForStderrLines(farlo_->StderrLines().size() + 1, left)) {
        if (CountMessages(message) >= count) break;
        return ::testing::AssertionFailure() << "\"" << message << "\" not logged " << count << " times; log:\n"
                                             << farlo_->Stderr();
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Sends the signal once farlo handles it, and expects exit status 0 within a second.
  ::testing::AssertionResult StopWith(int signalNumber) {
    if (!WaitUntilSignalHandled(farlo_->Pid(), signalNumber, 5s)) {
      return ::testing::AssertionFailure() << "farlo never handled signal " << signalNumber;
    }
    const auto sent = std::chrono::steady_clock::now();
    farlo_->Signal(signalNumber);
    const std::optional<test_support::ChildExit> exit = farlo_->WaitExit(5s);
    const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - sent);
    if (!exit) return ::testing::AssertionFailure() << "farlo still runs 5 s after signal " << signalNumber;
    if (exit->status != 0) {
      return ::testing::AssertionFailure() << "exit status " << exit->status.value_or(-1) << ", signal "
                                           << exit->signal.value_or(0) << "; log:\n"
                                           << farlo_->Stderr();
    }
    if (took > 1s) return ::testing::AssertionFailure() << "farlo took " << took.count() << " ms to stop";
    if (!farlo_->Stdout().empty()) return ::testing::AssertionFailure() << "stdout: " << farlo_->Stdout();
    return ::testing::AssertionSuccess();
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::Child> farlo_;
};

}  // namespace farlo_process
