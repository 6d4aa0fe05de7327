#pragma once
// Starts the built farlo on loopback endpoints and watches what it holds from outside: its open
// descriptors and its resident memory, as /proc shows them.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/process_harness.hpp"

namespace farlo_faults {

using namespace std::chrono_literals;
using test_support::Millis;
using test_support::StreamEnd;
using test_support::Transport;
using Clock = std::chrono::steady_clock;

// Generous, because the sanitizer builds run several times slower and other test programs run
// at the same time.
inline constexpr Millis kStartDeadline = 20s;
inline constexpr Millis kSettleDeadline = 15s;

// Descriptors other than sockets that one event loop of farlo may keep however much traffic it
// has carried: its event queue (3) and up to 16 idle pipes of two ends kept for reuse by splicing.
inline constexpr int kKeptPerLoop = 3 + 2 * 16;

#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;  // the peers' sockets carry SO_NOSIGPIPE instead
#endif

inline int RemainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The per-process descriptor and memory figures these tests rest on come from /proc.
inline bool HaveProcfs() { return access("/proc/self/fd", R_OK) == 0; }

// What follows the "YYYY/MM/DD HH:MM:SS " stamp of a log line; a line without one is kept whole.
inline std::string LogMessage(const std::string& line) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch match;
  return std::regex_match(line, match, stamped) ? match[1].str() : line;
}

// Keeps sending to and reading from a non-blocking stream socket until its stream ends: an end of
// stream read, or a reset seen by either call. StillOpen when the deadline came first.
inline StreamEnd StreamUntilEnd(int fd, Millis deadline) {
  const auto until = Clock::now() + deadline;
  const std::string chunk(16384, 's');
  std::vector<char> buffer(65536);
  while (Clock::now() < until) {
    pollfd entry{fd, POLLIN | POLLOUT, 0};
    if (poll(&entry, 1, RemainingMs(until)) < 0 && errno != EINTR) return StreamEnd::Reset;
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got == 0) return StreamEnd::Eof;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return StreamEnd::Reset;
    }
    if (entry.revents & POLLOUT) {
      const ssize_t sent = send(fd, chunk.data(), chunk.size(), kSendFlags);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return StreamEnd::Reset;
    }
  }
  return StreamEnd::StillOpen;
}

struct Flood {
  std::size_t sent = 0;
  bool stalled = false;  // the receiving side stopped taking bytes
};

// Sends on a non-blocking stream socket until `cap` bytes are out or nothing could be sent for
// `stall`; never longer than `deadline`.
inline Flood SendUntilStalled(int fd, std::size_t cap, Millis stall, Millis deadline) {
  const auto until = Clock::now() + deadline;
  const std::string chunk(65536, 'f');
  Flood flood;
  while (flood.sent < cap && Clock::now() < until) {
    const ssize_t sent = send(fd, chunk.data(), std::min(chunk.size(), cap - flood.sent), kSendFlags);
    if (sent > 0) {
      flood.sent += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, static_cast<int>(std::min<Millis::rep>(stall.count(), RemainingMs(until)))) == 0) {
      flood.stalled = Clock::now() < until;
      break;
    }
  }
  return flood;
}

// One TCP stream through farlo, with both of its far ends in the test's hands.
struct Relayed {
  test_support::TcpConnection client;
  test_support::TcpConnection backend;
};

// Connects a client to farlo's TCP endpoint, takes the backend's side from `backend`, and passes
// one message each way so that the relay is known to be up.
inline ::testing::AssertionResult Relay(std::uint16_t farloPort, test_support::TcpListener& backend,
                                        Relayed& relayed) {
  relayed.client = test_support::ConnectTcp("127.0.0.1", farloPort, kStartDeadline);
  if (!relayed.client.Valid()) {
    return ::testing::AssertionFailure() << "connect to farlo: " << std::strerror(relayed.client.Error());
  }
  std::optional<test_support::TcpConnection> accepted = backend.Accept(kStartDeadline);
  if (!accepted) return ::testing::AssertionFailure() << "farlo never connected to the backend";
  relayed.backend = std::move(*accepted);
  if (!relayed.client.SendAll("ping") || relayed.backend.Receive(4, kStartDeadline) != "ping") {
    return ::testing::AssertionFailure() << "the client's bytes did not reach the backend";
  }
  if (!relayed.backend.SendAll("pong") || relayed.client.Receive(4, kStartDeadline) != "pong") {
    return ::testing::AssertionFailure() << "the backend's bytes did not reach the client";
  }
  return ::testing::AssertionSuccess();
}

// An endpoint that farlo opens on 127.0.0.1 (on a free port) and forwards to 127.0.0.1:backendPort.
struct Forward {
  Transport transport;
  std::uint16_t backendPort;
};

class FarloFaultTest : public ::testing::Test {
 protected:
  // Starts farlo with the endpoints, in order, and waits until every one of them listens. A port
  // picked as free can be taken by another program before farlo binds it; farlo then ends, and
  // it is started again on other ports.
  ::testing::AssertionResult Start(const std::vector<Forward>& forwards,
                                   std::optional<unsigned long> openFileLimit = std::nullopt) {
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
      ports_.clear();
      std::string endpoints;
      for (const Forward& forward : forwards) {
        ports_.push_back(test_support::FreePort(forward.transport));
        if (!endpoints.empty()) endpoints += ",";
        endpoints += std::string(R"({"type":")") + (forward.transport == Transport::Tcp ? "tcp" : "udp") +
                     R"(","localIp":"127.0.0.1","localPort":)" + std::to_string(ports_.back()) +
                     R"(,"endpointIp":"127.0.0.1","endpointPort":)" + std::to_string(forward.backendPort) + "}";
      }
      const std::string config = dir_.Write("farlo.json", R"({"clientId":1,"endpoints":[)" + endpoints + "]}");
      test_support::ChildOptions options;
      options.argv = {FARLO_BINARY, "-config", config};
      options.openFileLimit = openFileLimit;
      farlo_ = std::make_unique<test_support::Child>(options);
      const Outcome outcome = AwaitEndpoints(forwards.size());
      if (outcome == Outcome::Ready) return ::testing::AssertionSuccess();
      log = farlo_->Stderr();
      if (outcome == Outcome::Failed) break;
      farlo_->WaitExit(kStartDeadline);
    }
    return ::testing::AssertionFailure() << "farlo did not open its endpoints; its log:\n" << log;
  }

  std::uint16_t LocalPort(std::size_t endpoint) const { return ports_.at(endpoint); }
  test_support::Child& Farlo() { return *farlo_; }

  int Descriptors() const { return farlo_->OpenDescriptorCount(); }

  // The numbers of farlo's open descriptors.
  std::set<int> DescriptorNumbers() const {
    std::set<int> numbers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(ProcPath("fd"), error)) {
      numbers.insert(std::stoi(entry.path().filename().string()));
    }
    return numbers;
  }

  // farlo's open descriptors by kind. Sockets belong to listeners, clients and backends; the rest
  // is what farlo keeps per event loop whatever the traffic: the loop's event queue, and pipes it
  // holds on to for splicing between sockets.
  struct Census {
    int sockets = 0;
    int others = 0;
  };
  Census TakeCensus(std::string* listing = nullptr) const {
    Census census;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(ProcPath("fd"), error)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (error) continue;  // closed meanwhile
      ++(target.rfind("socket:", 0) == 0 ? census.sockets : census.others);
      if (listing != nullptr) *listing += " " + target;
    }
    return census;
  }

  // farlo's event loops: every thread but the one that waits for the stop signals.
  int LoopThreads() const {
    std::error_code error;
    int threads = 0;
    for (auto it = std::filesystem::directory_iterator(ProcPath("task"), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++threads;
    }
    return threads - 1;
  }

  // Waits until farlo holds exactly `sockets` sockets (closing happens on farlo's own time), and
  // checks that what else it holds stays within what its loops may keep.
  ::testing::AssertionResult SocketsReach(int sockets, const Census& before, Millis deadline = kSettleDeadline) const {
    const auto until = Clock::now() + deadline;
    Census now = TakeCensus();
    while (now.sockets != sockets && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      now = TakeCensus();
    }
    const int othersBound = before.others + LoopThreads() * kKeptPerLoop;
    if (now.sockets == sockets && now.others <= othersBound) return ::testing::AssertionSuccess();
    std::string listing;
    now = TakeCensus(&listing);
    return ::testing::AssertionFailure() << "farlo holds " << now.sockets << " sockets (expected " << sockets << ") and "
                                         << now.others << " other descriptors (at most " << othersBound << "):"
                                         << listing;
  }
  ::testing::AssertionResult ReturnsTo(const Census& before, Millis deadline = kSettleDeadline) const {
    return SocketsReach(before.sockets, before, deadline);
  }

  // farlo's resident memory in KiB; 0 when it cannot be read.
  long RssKiB() const {
    std::ifstream status(ProcPath("status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

  std::size_t CountMessages(const std::string& message) const {
    std::size_t count = 0;
    for (const std::string& line : farlo_->StderrLines()) count += LogMessage(line) == message ? 1 : 0;
    return count;
  }

  // Waits until farlo has logged `message` as a line of its own.
  ::testing::AssertionResult WaitForMessage(const std::string& message, Millis deadline) const {
    const auto until = Clock::now() + deadline;
    while (CountMessages(message) == 0) {
      const std::size_t lines = farlo_->StderrLines().size();
      if (!farlo_->WaitForStderrLines(lines + 1, Millis(RemainingMs(until))) && CountMessages(message) == 0) {
        return ::testing::AssertionFailure() << "\"" << message << "\" was not logged; log:\n" << farlo_->Stderr();
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Whether farlo has begun to exit: its first thread, the one that ends it, is marked as exiting
  // or has ended. What the system does after that, freeing farlo's memory and closing its sockets,
  // is no part of how soon farlo stops, and on a loaded machine takes up to a second once farlo
  // holds thousands of sockets, or the large maps of a sanitizer build.
  bool BeganExiting() const {
    constexpr unsigned long kExitingFlag = 0x4;  // PF_EXITING among the flags in /proc/PID/stat
    std::ifstream stat(ProcPath("stat"));
    // Until it is reaped an ended farlo is still listed; without /proc only the reaping tells.
    if (!stat) return false;
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    // The state and the numbers follow the program's name, which is in parentheses and may hold
    // blanks and parentheses itself.
    const std::size_t name = text.rfind(')');
    if (name == std::string::npos) return false;
    std::istringstream fields(text.substr(name + 1));
    std::string state;
    long long skipped = 0;  // parent, group, session, terminal, terminal's group
    unsigned long flags = 0;
    fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
    return fields && ((flags & kExitingFlag) != 0 || state == "Z" || state == "X");
  }

  // Sends the signal and expects farlo to begin exiting within a second, and to end with status 0.
  ::testing::AssertionResult StopWith(int signalNumber) {
    const auto sent = Clock::now();
    farlo_->Signal(signalNumber);
    std::optional<Millis> exiting;
    std::optional<test_support::ChildExit> exit;
    while (!(exit = farlo_->WaitExit(1ms)) && Clock::now() - sent < kStartDeadline) {
      if (!exiting && BeganExiting()) exiting = std::chrono::duration_cast<Millis>(Clock::now() - sent);
    }
    const Millis took = exiting.value_or(std::chrono::duration_cast<Millis>(Clock::now() - sent));
    if (!exit) return ::testing::AssertionFailure() << "farlo still runs after signal " << signalNumber;
    if (exit->status != 0) {
      return ::testing::AssertionFailure() << "exit status " << exit->status.value_or(-1) << ", signal "
                                           << exit->signal.value_or(0) << "; log:\n"
                                           << farlo_->Stderr();
    }
    if (took > 1s) return ::testing::AssertionFailure() << "farlo took " << took.count() << " ms to begin exiting";
    return ::testing::AssertionSuccess();
  }

 private:
  enum class Outcome { Ready, PortTaken, Failed };

  Outcome AwaitEndpoints(std::size_t count) {
    const auto until = Clock::now() + kStartDeadline;
    for (std::size_t line = 1; line <= 1 + count; ++line) {
      if (!farlo_->WaitForStderrLines(line, Millis(RemainingMs(until)))) return Outcome::Failed;
      const std::string message = LogMessage(farlo_->StderrLines()[line - 1]);
      if (line == 1) {
        if (message != "Starting...") return Outcome::Failed;
      } else if (message.rfind("Error: ", 0) == 0 && message.find("address already in use") != std::string::npos) {
        return Outcome::PortTaken;
      } else if (message.rfind("Endpoint: ", 0) != 0) {
        return Outcome::Failed;
      }
    }
    return Outcome::Ready;
  }

  std::string ProcPath(const char* entry) const { return "/proc/" + std::to_string(farlo_->Pid()) + "/" + entry; }

  test_support::TempDir dir_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<test_support::Child> farlo_;
};

}  // namespace farlo_faults
