#include "support/farlo_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/wait_until.hpp"

namespace farlo_process {

std::string Config::Json() const {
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

Endpoint Forward(const std::string& type, std::uint16_t localPort, std::uint16_t backendPort) {
  Endpoint endpoint;
  endpoint.type = type;
  endpoint.localPort = localPort;
  endpoint.endpointPort = backendPort;
  return endpoint;
}

Endpoint ThroughRelay(const std::string& type, std::uint16_t localPort, std::uint16_t relayPort) {
  Endpoint endpoint;
  endpoint.type = type;
  endpoint.localPort = localPort;
  endpoint.endpointIp = "10.0.0.1";
  endpoint.endpointPort = 443;
  endpoint.paths = {Node{"127.0.0.1", relayPort, "172.16.0.9"}};
  return endpoint;
}

std::string RelayHeader(std::uint16_t relayPort) {
  std::string header = {0x18, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0A, static_cast<char>(0xBB),
                        0x01, 0x01, 0x00, 0x00, 0x7F};
  header += static_cast<char>(relayPort & 0xFF);
  header += static_cast<char>(relayPort >> 8);
  header += std::string{0x09, 0x00, 0x10, static_cast<char>(0xAC)};
  return header;
}

std::optional<std::string> LogMessage(const std::string& line) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, stamped)) return std::nullopt;
  return match[1].str();
}

std::vector<std::string> MessagesOf(const std::string& err) {
  std::vector<std::string> messages;
  std::stringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) messages.push_back(LogMessage(line).value_or(line));
  return messages;
}

std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  for (const unsigned char byte : bytes) {
    static const char* digits = "0123456789ABCDEF";
    out << digits[byte >> 4] << digits[byte & 0xF] << ' ';
  }
  return out.str();
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool WaitUntilSignalHandled(pid_t pid, int signalNumber, Millis deadline) {
  return test_support::WaitUntil([&] { return test_support::HandlesSignal(pid, signalNumber).value_or(true); },
                                 deadline);
}

test_support::ChildOptions FarloTest::DefaultOptions() const {
  test_support::ChildOptions options;
  options.argv = {binary_, "-config", ConfigPath()};
  return options;
}

::testing::AssertionResult FarloTest::Start(const Config& config, test_support::ChildOptions options) {
  const auto opening = std::count_if(config.endpoints.begin(), config.endpoints.end(),
                                     [](const Endpoint& endpoint) { return endpoint.Opens(); });
  return StartOnFile(config.Json(), static_cast<std::size_t>(opening), std::move(options));
}

::testing::AssertionResult FarloTest::StartOnFile(const std::string& contents, std::size_t endpointLines,
                                                  test_support::ChildOptions options) {
  bool portTaken = false;
  return Launch(contents, endpointLines, std::move(options), portTaken);
}

::testing::AssertionResult FarloTest::StartForwarding(const std::vector<Forwarding>& forwardings,
                                                      std::optional<unsigned long> openFileLimit) {
  ::testing::AssertionResult started = ::testing::AssertionFailure() << "farlo was not started";
  for (int attempt = 0; attempt < 5; ++attempt) {
    ports_.clear();
    Config config;
    config.clientId = 1;
    for (const Forwarding& forwarding : forwardings) {
      ports_.push_back(test_support::FreePort(forwarding.transport));
      config.endpoints.push_back(
          Forward(forwarding.transport == Transport::Tcp ? "tcp" : "udp", ports_.back(), forwarding.backendPort));
    }
    test_support::ChildOptions options = DefaultOptions();
    options.openFileLimit = openFileLimit;
    bool portTaken = false;
    started = Launch(config.Json(), forwardings.size(), std::move(options), portTaken);
    if (started || !portTaken) return started;
    farlo_->WaitExit(kStartDeadline);
  }
  return started;
}

::testing::AssertionResult FarloTest::Launch(const std::string& contents, std::size_t endpointLines,
                                             test_support::ChildOptions options, bool& portTaken) {
  dir_.Write("farlo.json", contents);
  farlo_ = std::make_unique<test_support::Child>(std::move(options));
  const auto until = Clock::now() + kStartDeadline;
  const std::size_t expected = 1 + endpointLines;
  for (std::size_t line = 1; line <= expected; ++line) {
    if (!farlo_->WaitForStderrLines(line, test_support::Until(until))) {
      return ::testing::AssertionFailure() << "farlo did not log " << expected << " lines; its log:\n"
                                           << farlo_->Stderr();
    }
    const std::string text = farlo_->StderrLines()[line - 1];
    const std::string message = LogMessage(text).value_or(text);
    if (line == 1 && message != "Starting...") return ::testing::AssertionFailure() << "first line: " << message;
    if (line > 1 && message.rfind("Endpoint: ", 0) != 0) {
      portTaken = message.rfind("Error: ", 0) == 0 && message.find("address already in use") != std::string::npos;
      return ::testing::AssertionFailure() << "not an endpoint line: " << message << "\nlog:\n" << farlo_->Stderr();
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> FarloTest::Messages() const {
  std::vector<std::string> messages;
  for (const std::string& line : farlo_->StderrLines()) messages.push_back(LogMessage(line).value_or(line));
  return messages;
}

std::size_t FarloTest::CountMessages(const std::string& message) const {
  const std::vector<std::string> messages = Messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

::testing::AssertionResult FarloTest::WaitForMessages(const std::string& message, std::size_t count, Millis deadline) {
  const auto until = Clock::now() + deadline;
  while (CountMessages(message) < count) {
    const Millis left = test_support::Until(until);
    if (left <= 0ms || !farlo_->WaitForStderrLines(farlo_->StderrLines().size() + 1, left)) {
      if (CountMessages(message) >= count) break;
      return ::testing::AssertionFailure() << "\"" << message << "\" not logged " << count << " times; log:\n"
                                           << farlo_->Stderr();
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FarloTest::StopWith(int signalNumber) {
  if (!WaitUntilSignalHandled(farlo_->Pid(), signalNumber, 5s)) {
    return ::testing::AssertionFailure() << "farlo never handled signal " << signalNumber;
  }
  const auto sent = Clock::now();
  const auto since = [sent] { return std::chrono::duration_cast<Millis>(Clock::now() - sent); };
  farlo_->Signal(signalNumber);
  std::optional<Millis> exiting;
  std::optional<test_support::ChildExit> exit;
  while (!(exit = farlo_->WaitExit(1ms)) && since() < kStartDeadline) {
    if (!exiting && test_support::BeganExiting(farlo_->Pid())) exiting = since();
  }
  const Millis took = exiting.value_or(since());
  if (!exit) return ::testing::AssertionFailure() << "farlo still runs after signal " << signalNumber;
  if (exit->status != 0) {
    return ::testing::AssertionFailure() << "exit status " << exit->status.value_or(-1) << ", signal "
                                         << exit->signal.value_or(0) << "; log:\n"
                                         << farlo_->Stderr();
  }
  if (took > 1s) return ::testing::AssertionFailure() << "farlo took " << took.count() << " ms to begin exiting";
  if (!farlo_->Stdout().empty()) return ::testing::AssertionFailure() << "stdout: " << farlo_->Stdout();
  return ::testing::AssertionSuccess();
}

FarloTest::Census FarloTest::TakeCensus() const {
  return test_support::TakeDescriptorCensus(farlo_->Pid()).value_or(Census{});
}

::testing::AssertionResult FarloTest::SocketsReach(int sockets, const Census& before, Millis deadline) const {
  const auto others = [](const Census& census) { return census.Total() - census.sockets; };
  const auto until = Clock::now() + deadline;
  Census now = TakeCensus();
  while (now.sockets != sockets && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    now = TakeCensus();
  }
  const int othersBound = others(before) + LoopThreads() * kKeptPerLoop;
  if (now.sockets == sockets && others(now) <= othersBound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "farlo holds " << now.sockets << " sockets (expected " << sockets << ") and "
                                       << others(now) << " other descriptors (at most " << othersBound
                                       << "):" << now.listing;
}

}  // namespace farlo_process
