#pragma once
// Starts the built farlo on a configuration written from a small builder, reads its log, stops it
// by signal, and watches what it holds from outside: its descriptors, threads and memory.
// FARLO_BINARY, the path of the program, is defined by the test programs that include this.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/process_census.hpp"
#include "support/process_harness.hpp"

namespace farlo_process {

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
// has carried: its event queue with what wakes it (3 on Linux and on macOS) and up to 16 idle
// pipes of two ends kept for reuse by splicing.
inline constexpr int kKeptPerLoop = 3 + 2 * 16;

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

  std::string Json() const;
};

// A plain forwarding endpoint: 127.0.0.1:localPort to 127.0.0.1:backendPort.
Endpoint Forward(const std::string& type, std::uint16_t localPort, std::uint16_t backendPort);

// The route header of client 7 to 10.0.0.1:443 through one relay at 127.0.0.1:relayPort whose
// outgoing address is 172.16.0.9.
Endpoint ThroughRelay(const std::string& type, std::uint16_t localPort, std::uint16_t relayPort);
inline constexpr std::uint32_t kRelayClientId = 7;
std::string RelayHeader(std::uint16_t relayPort);

// An endpoint that farlo opens on 127.0.0.1, on a port the fixture picks, and forwards to
// 127.0.0.1:backendPort.
struct Forwarding {
  Transport transport;
  std::uint16_t backendPort;
};

// Names a case of a parameterized test after its `name` member.
struct ByName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// Parameter cases print as their name.
template <class Case>
  requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// What follows the "YYYY/MM/DD HH:MM:SS " stamp of a log line; nothing when the line has no stamp.
std::optional<std::string> LogMessage(const std::string& line);

// The messages of the log lines in `err` (see LogMessage); a line without a stamp is kept whole.
std::vector<std::string> MessagesOf(const std::string& err);

std::string Hex(const std::string& bytes);

// Path of a program found in PATH, or empty.
std::string FindProgram(const std::string& name);

// Waits until the process catches, blocks or waits for `signalNumber` (see HandlesSignal), so that
// sending it cannot end the process by the default action while it is still starting up. Where
// the system keeps no such record readable from outside, returns at once.
bool WaitUntilSignalHandled(pid_t pid, int signalNumber, Millis deadline);

class FarloTest : public ::testing::Test {
 protected:
  FarloTest();

  std::string ConfigPath() const { return dir_.Path() + "/farlo.json"; }
  test_support::ChildOptions DefaultOptions() const;

  // Writes the configuration, starts farlo on it and waits until "Starting..." and one endpoint
  // line per opening endpoint are logged.
  ::testing::AssertionResult Start(const Config& config) { return Start(config, DefaultOptions()); }
  ::testing::AssertionResult Start(const Config& config, test_support::ChildOptions options);
  ::testing::AssertionResult StartOnFile(const std::string& contents, std::size_t endpointLines,
                                         test_support::ChildOptions options);

  // Starts farlo with the endpoints, in order, each on a free port (see LocalPort), and waits
  // until every one of them listens. A port picked as free can be taken by another program
  // before farlo binds it; farlo then ends, and it is started again on other ports.
  ::testing::AssertionResult StartForwarding(const std::vector<Forwarding>& forwardings,
                                             std::optional<unsigned long> openFileLimit = std::nullopt);
  // The port of the endpoint at `index` of the last StartForwarding.
  std::uint16_t LocalPort(std::size_t index) const { return ports_.at(index); }

  test_support::Child& Farlo() { return *farlo_; }

  // The message of every complete line on farlo's standard error; a line without a stamp is kept
  // whole, so that comparing it fails visibly.
  std::vector<std::string> Messages() const;
  std::size_t CountMessages(const std::string& message) const;
  // Waits until `message` has been logged at least `count` times.
  ::testing::AssertionResult WaitForMessages(const std::string& message, std::size_t count, Millis deadline = 5s);

  // Sends the signal once farlo handles it, and expects farlo to begin exiting within a second and
  // to end with status 0, having written nothing on its standard output. What the system does
  // after the exit has begun, freeing farlo's memory and closing its sockets, is no part of how
  // soon farlo stops, and on a loaded machine takes up to a second once farlo holds thousands of
  // sockets, or the large maps of a sanitizer build.
  ::testing::AssertionResult StopWith(int signalNumber);

  // farlo's open descriptors by kind; empty once it is gone. Sockets belong to listeners, clients
  // and backends; the rest is what farlo keeps per event loop whatever the traffic.
  using Census = test_support::DescriptorCensus;
  Census TakeCensus() const;
  // farlo's event loops: every thread but the one that waits for the stop signals.
  int LoopThreads() const { return test_support::ThreadCount(farlo_->Pid()) - 1; }
  // farlo's resident memory in KiB; -1 when it cannot be read.
  long RssKiB() const { return test_support::ResidentKiB(farlo_->Pid()); }

  // Waits until farlo holds exactly `sockets` sockets (closing happens on farlo's own time), and
  // checks that what else it holds stays within what its loops may keep.
  ::testing::AssertionResult SocketsReach(int sockets, const Census& before, Millis deadline = kSettleDeadline) const;
  ::testing::AssertionResult ReturnsTo(const Census& before, Millis deadline = kSettleDeadline) const {
    return SocketsReach(before.sockets, before, deadline);
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::Child> farlo_;

 private:
  // Writes `contents` as the configuration and starts farlo on it; `portTaken` tells whether an
  // endpoint failed for a port in use.
  ::testing::AssertionResult Launch(const std::string& contents, std::size_t endpointLines,
                                    test_support::ChildOptions options, bool& portTaken);

  std::string binary_;
  std::vector<std::uint16_t> ports_;
};

// In the test programs alone, which know where the built farlo is.
#ifdef FARLO_BINARY
inline FarloTest::FarloTest() : binary_(FARLO_BINARY) {}
#endif

}  // namespace farlo_process
