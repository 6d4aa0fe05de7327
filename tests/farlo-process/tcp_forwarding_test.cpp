// TCP forwarding as its client and its backend see it.

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/farlo_process.hpp"

namespace farlo_process {
namespace {

using farlo_process::PrintTo;

using test_support::ConnectTcp;
using test_support::FreePort;
using test_support::StreamEnd;
using test_support::TcpConnection;
using test_support::TcpEcho;
using test_support::TcpListener;
using test_support::Transport;
using Clock = std::chrono::steady_clock;

// Time left until the deadline, cut to whole milliseconds. It stops at zero, so a deadline already
// passed gives a zero timeout and not a negative one.
Millis Left(Clock::time_point until) {
  return std::max(0ms, std::chrono::duration_cast<Millis>(until - Clock::now()));
}

class TcpForwarding : public FarloTest {
 protected:
  // Starts farlo with one TCP endpoint to 127.0.0.1:backendPort, or through a relay there.
  ::testing::AssertionResult StartTo(std::uint16_t backendPort, bool withHeader = false) {
    // The port is stored before farlo starts because Connect reads it; each call picks a new one.
    port_ = FreePort(Transport::Tcp);
    Config config;
    // Matches the id inside RelayHeader, against which the tests with a header compare.
    config.clientId = kRelayClientId;
    config.endpoints = {withHeader ? ThroughRelay("tcp", port_, backendPort) : Forward("tcp", port_, backendPort)};
    return Start(config);
  }
  TcpConnection Connect() { return ConnectTcp("127.0.0.1", port_); }

  // Stays 0 until StartTo or the test itself picks a port; Connect is of use only after that and
  // after a successful start.
  std::uint16_t port_ = 0;
};

class EarlyClientBytes : public TcpForwarding, public ::testing::WithParamInterface<bool> {};

// The kernel completes connections to a listening socket before Accept is called, so farlo can
// reach the backend while the test has not accepted yet. Reading to the end then shows the header,
// the early bytes and their order in one comparison, and would also show extra bytes.
TEST_P(EarlyClientBytes, ReachTheBackendAfterTheHeaderAndNothingElse) {
  const bool withHeader = GetParam();
  TcpListener backend;
  ASSERT_TRUE(StartTo(backend.Port(), withHeader));
  TcpConnection client = Connect();
  ASSERT_TRUE(client.Valid());
  // All of it is sent before the backend accepts the forwarded connection.
  ASSERT_TRUE(client.SendAll("sent before the backend accepted"));
  client.ShutdownWrite();

  std::optional<TcpConnection> forwarded = backend.Accept();
  ASSERT_TRUE(forwarded);
  const auto received = forwarded->ReceiveToEnd();
  const std::string header = withHeader ? RelayHeader(backend.Port()) : "";
  EXPECT_EQ(Hex(received.data), Hex(header + "sent before the backend accepted"));
  EXPECT_EQ(received.end, StreamEnd::Eof);
}

INSTANTIATE_TEST_SUITE_P(Farlo, EarlyClientBytes, ::testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "WithHeader" : "WithoutHeader"; });

// A reproducible byte sequence, so that a receiver can check every byte without keeping a copy.
class ByteStream {
 public:
  explicit ByteStream(std::uint64_t seed) : state_(seed) {}
  // The position inside the current word survives between calls, so the split into calls does not
  // matter: filling 3 bytes and then 5 gives the same bytes as filling 8 at once. Sender and
  // receiver rely on this, since TCP does not keep the sender's chunk sizes.
  void Fill(char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (used_ == 8) {
        // A linear congruential step; the unsigned product wraps modulo 2^64, which is intended.
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        // The low bits of such a generator repeat after short periods, so higher bits are mixed
        // into them before the word is handed out.
        word_ = state_ ^ (state_ >> 29);
        used_ = 0;
      }
      // Takes the word from its lowest byte upwards: shifts of 0, 8 and so on up to 56, after
      // which used_ is 8 and a new word is due.
      out[i] = static_cast<char>(word_ >> (8 * used_++));
    }
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  // Starting at 8 marks the word as used up, so the first byte asked for computes one from the
  // seed.
  int used_ = 8;
};

// Sends whole chunks only, so a total that is no multiple of 65536 is rounded up: 65537 would send
// 131072 bytes. One deadline covers the entire stream. The write side is shut down only after full
// success; on failure the receiver gets no end of stream from here.
bool SendStream(TcpConnection& to, std::uint64_t seed, std::size_t total, Clock::time_point until) {
  ByteStream stream(seed);
  std::string chunk(65536, '\0');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    stream.Fill(chunk.data(), chunk.size());
    if (!to.SendAll(chunk, Left(until))) return false;
  }
  to.ShutdownWrite();
  return true;
}

struct StreamCheck {
  std::size_t received = 0;
  // Offset at which the read containing the first wrong byte began, not the offset of that byte;
  // empty when everything matched.
  std::optional<std::size_t> firstMismatch;
  StreamEnd end = StreamEnd::StillOpen;
};

// Reads until the stream ends or fails or the deadline passes, and compares each read with the
// bytes the same seed produces. It keeps reading after a mismatch, so the total and the kind of
// end are still reported.
StreamCheck CheckStream(TcpConnection& from, std::uint64_t seed, Clock::time_point until) {
  ByteStream stream(seed);
  StreamCheck check;
  std::vector<char> buffer(65536);
  std::vector<char> expected(65536);
  while (true) {
    const long got = from.ReceiveSome(buffer.data(), buffer.size(), Left(until));
    if (got <= 0) {
      // Zero means an orderly end. A timeout means that the peer had not ended the stream by the
      // deadline, and any other error is counted as a reset.
      check.end = got == 0 ? StreamEnd::Eof : from.Error() == ETIMEDOUT ? StreamEnd::StillOpen : StreamEnd::Reset;
      return check;
    }
    const auto size = static_cast<std::size_t>(got);
    // Done after a mismatch too, and for exactly the number of bytes received, so the generator
    // stays level with the stream.
    stream.Fill(expected.data(), size);
    if (!check.firstMismatch && !std::equal(buffer.begin(), buffer.begin() + got, expected.begin())) {
      // Has to come before the total is advanced, since it records where this read began.
      check.firstMismatch = check.received;
    }
    check.received += size;
  }
}

TEST_F(TcpForwarding, CarriesLargeStreamsBothWaysAtOnce) {
  // 67108864 bytes, which is exactly 1024 chunks of SendStream, so the received totals can be
  // compared for equality.
  constexpr std::size_t kSize = 64u << 20;
  TcpListener backend;
  ASSERT_TRUE(StartTo(backend.Port()));
  TcpConnection client = Connect();
  ASSERT_TRUE(client.Valid());
  std::optional<TcpConnection> forwarded = backend.Accept();
  ASSERT_TRUE(forwarded);
  const auto until = Clock::now() + 60s;

  // Both senders and both readers have to run together: a sender whose peer does not read blocks
  // once the buffers are full. The async policy forces real threads; a deferred task would start
  // only at get(), after the check in this thread had waited for it in vain. Seeds 1 and 2 differ,
  // so bytes sent back the wrong way show up as a mismatch.
  auto up = std::async(std::launch::async, [&] { return SendStream(client, 1, kSize, until); });
  auto down = std::async(std::launch::async, [&] { return SendStream(*forwarded, 2, kSize, until); });
  auto atBackend = std::async(std::launch::async, [&] { return CheckStream(*forwarded, 1, until); });
  const StreamCheck atClient = CheckStream(client, 2, until);

  EXPECT_TRUE(up.get());
  EXPECT_TRUE(down.get());
  const StreamCheck backendCheck = atBackend.get();
  EXPECT_EQ(backendCheck.received, kSize);
  EXPECT_EQ(backendCheck.firstMismatch, std::nullopt);
  EXPECT_EQ(backendCheck.end, StreamEnd::Eof);
  EXPECT_EQ(atClient.received, kSize);
  EXPECT_EQ(atClient.firstMismatch, std::nullopt);
  EXPECT_EQ(atClient.end, StreamEnd::Eof);
}

class HalfClose : public TcpForwarding, public ::testing::WithParamInterface<bool> {};

// One side ends its sending direction, and the other must see that end while it can still send.
// The parameter swaps the roles, so both directions through farlo are covered by the same steps.
TEST_P(HalfClose, LetsTheOtherDirectionGoOnUntilItEndsToo) {
  const bool clientFirst = GetParam();
  TcpListener backend;
  ASSERT_TRUE(StartTo(backend.Port()));
  TcpConnection client = Connect();
  ASSERT_TRUE(client.Valid());
  std::optional<TcpConnection> forwarded = backend.Accept();
  ASSERT_TRUE(forwarded);
  TcpConnection& first = clientFirst ? client : *forwarded;
  TcpConnection& second = clientFirst ? *forwarded : client;

  ASSERT_TRUE(first.SendAll("last words"));
  first.ShutdownWrite();
  const auto heard = second.ReceiveToEnd();
  EXPECT_EQ(heard.data, "last words");
  ASSERT_EQ(heard.end, StreamEnd::Eof);

  // Each reply is read before the next is sent, so the open direction has to work more than once
  // after the half-close.
  for (const std::string reply : {"still ", "talking"}) {
    ASSERT_TRUE(second.SendAll(reply));
    EXPECT_EQ(first.Receive(reply.size()), reply);
  }
  second.ShutdownWrite();
  // Both replies were consumed above, so nothing but the end of the stream may be left.
  const auto rest = first.ReceiveToEnd();
  EXPECT_EQ(rest.data, "");
  EXPECT_EQ(rest.end, StreamEnd::Eof);
}

INSTANTIATE_TEST_SUITE_P(Farlo, HalfClose, ::testing::Values(true, false),
                         [](const auto& testCase) { return testCase.param ? "ClientFirst" : "BackendFirst"; });

struct UnreachableCase {
  const char* name;
  bool portAboveRange;
  // The tail of the expected log line, after the backend address.
  const char* reason;
};

class UnreachableBackend : public TcpForwarding, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(UnreachableBackend, ClosesEachClientAndLogsOneLineForIt) {
  // A port that was just free has no listener and refuses the connection; 70000 does not fit in 16
  // bits at all.
  const std::int64_t backendPort = GetParam().portAboveRange ? 70000 : FreePort(Transport::Tcp);
  port_ = FreePort(Transport::Tcp);
  Endpoint endpoint = Forward("tcp", port_, 0);
  // Set directly because Forward takes a 16-bit port, which would turn 70000 into 4464.
  endpoint.endpointPort = backendPort;
  Config config;
  config.endpoints = {endpoint};
  ASSERT_TRUE(Start(config));
  const std::string backend = "127.0.0.1:" + std::to_string(backendPort);
  const std::string line =
      "Can't forward traffic to backend tcp/" + backend + ": dial tcp " + backend + ": " + GetParam().reason;

  constexpr std::size_t kClients = 3;
  for (std::size_t i = 0; i < kClients; ++i) {
    TcpConnection client = Connect();
    ASSERT_TRUE(client.Valid());
    const auto rest = client.ReceiveToEnd();
    EXPECT_EQ(rest.data, "");
    // An orderly end and a reset are both accepted; only a connection left open fails.
    EXPECT_NE(rest.end, StreamEnd::StillOpen);
  }
  // A client can see its connection close before the log line has been read, hence the wait. It is
  // satisfied by three or more lines, so the exact count is checked after it.
  ASSERT_TRUE(WaitForMessages(line, kClients));
  EXPECT_EQ(CountMessages(line), kClients);
  // Five lines in all: "Starting...", the endpoint line and one per client. Anything else logged
  // for a failed connection breaks this.
  EXPECT_EQ(Messages().size(), 2 + kClients) << Farlo().Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Farlo, UnreachableBackend,
    ::testing::Values(UnreachableCase{"Refused", false, "connect: connection refused"},
                      UnreachableCase{"PortAboveRange", true, "connect: invalid argument"}),
    ByName());

TEST_F(TcpForwarding, ServesManyClientsAtOnce) {
  constexpr std::size_t kClients = 200;
  ASSERT_TRUE(test_support::EnsureOpenFileLimit(4 * kClients + 64)) << "too low a descriptor limit here";
  TcpEcho backend;
  ASSERT_TRUE(StartTo(backend.Port()));
  std::vector<TcpConnection> clients;
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back().Valid()) << "client " << i << ": " << std::strerror(clients.back().Error());
    // The index makes each text unique, so a reply delivered to the wrong client is noticed.
    // Doubling until at least 1000 + 37 * i bytes also varies the lengths: client 0 starts with 9
    // bytes and ends at 1152.
    std::string message = "client " + std::to_string(i) + ";";
    while (message.size() < 1000 + 37 * i) message += message;
    messages.push_back(message);
  }
  // Every client is connected before any of them sends.
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].SendAll(messages[i]));
    clients[i].ShutdownWrite();
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    const auto echoed = clients[i].ReceiveToEnd(10s);
    // Compared inside EXPECT_TRUE so that a failure reports the size and not thousands of bytes of
    // text.
    EXPECT_TRUE(echoed.data == messages[i]) << "client " << i << " got " << echoed.data.size() << " bytes";
    EXPECT_EQ(echoed.end, StreamEnd::Eof) << "client " << i;
  }
  EXPECT_EQ(backend.Accepted(), kClients);
}

// Answers one HTTP request on its own thread; the request it read comes back through the future.
std::future<std::string> ServeOneHttpRequest(TcpListener& listener, std::string body) {
  // The listener is captured by reference and must outlive the task; the body is moved in. The
  // future of std::async waits for the task when destroyed, so leaving the test early does not
  // leave the thread behind.
  return std::async(std::launch::async, [&listener, body = std::move(body)] {
    std::optional<TcpConnection> connection = listener.Accept(10s);
    if (!connection) return std::string();
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the request headers, with a cap on the size. If the
    // client closes or stalls first, the part read so far is returned and no response is sent.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const long got = connection->ReceiveSome(buffer, sizeof buffer, 5s);
      if (got <= 0) return request;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    connection->SendAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
    connection->ShutdownWrite();
    // Waits for the client's end before the connection object goes away, so the response is not
    // cut short by an early close.
    connection->ReceiveToEnd(5s);
    return request;
  });
}

TEST_F(TcpForwarding, CarriesAnHttpExchangeOfCurl) {
  const std::string curl = FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  TcpListener server;
  ASSERT_TRUE(StartTo(server.Port()));
  std::string body;
  // Numbered lines make a lost or repeated piece change the text. The body ends with the line that
  // takes it to 300000 bytes or more.
  for (int line = 0; body.size() < 300000; ++line) body += "line " + std::to_string(line) + " of the body\n";
  // Has to be started before curl, because RunToEnd blocks this thread until curl has finished.
  std::future<std::string> request = ServeOneHttpRequest(server, body);

  test_support::ChildOptions options;
  // The proxy options and the unset variables make curl connect to farlo directly. Its limit of 10
  // s lies below the 15 s of RunToEnd, so curl gives up first and can say why on its standard
  // error.
  options.argv = {curl, "--silent", "--show-error", "--noproxy", "*", "--max-time", "10",
                  "http://127.0.0.1:" + std::to_string(port_) + "/probe"};
  options.unsetEnv = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "CURL_HOME"};
  const test_support::Finished fetched = test_support::RunToEnd(options, 15s);

  EXPECT_EQ(fetched.exit.status, 0) << fetched.err;
  EXPECT_EQ(fetched.out.size(), body.size());
  EXPECT_TRUE(fetched.out == body);
  // The Host line names farlo's port and not the server's, because forwarding leaves the request
  // as curl wrote it.
  EXPECT_EQ(request.get().rfind("GET /probe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n", 0), 0u);
}

TEST_F(TcpForwarding, KeepsServingAfterRunningOutOfDescriptors) {
  constexpr std::size_t kBurst = 100;
  ASSERT_TRUE(test_support::EnsureOpenFileLimit(4 * kBurst + 64)) << "too low a descriptor limit here";
  TcpEcho backend;
  port_ = FreePort(Transport::Tcp);
  Config config;
  config.endpoints = {Forward("tcp", port_, backend.Port())};
  // What farlo holds before its first client depends on the machine (its threads among others),
  // so the limit is set from what it holds when idle: room for a dozen relayed clients more.
  ASSERT_TRUE(Start(config));
  const int idle = Farlo().OpenDescriptorCount();
  ASSERT_GE(idle, 0) << "farlo's descriptors cannot be read";
  ASSERT_TRUE(StopWith(SIGTERM));
  const int limit = idle + 24;
  test_support::ChildOptions options = DefaultOptions();
  options.openFileLimit = static_cast<unsigned long>(limit);
  ASSERT_TRUE(Start(config, options));
  auto waitForDescriptors = [this](const std::function<bool(int)>& enough) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (enough(Farlo().OpenDescriptorCount())) return true;
    }
    return false;
  };

  std::vector<TcpConnection> burst;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst.push_back(Connect());
    ASSERT_TRUE(burst.back().Valid()) << "client " << i << ": " << std::strerror(burst.back().Error());
  }
  // Two descriptors per relayed client: farlo reaches its limit long before serving them all.
  ASSERT_TRUE(waitForDescriptors([limit](int open) { return open >= limit - 4; }))
      << "farlo holds " << Farlo().OpenDescriptorCount() << " of " << limit << " descriptors";
  burst.clear();
  // The clients still queued are accepted and let go; only then, with nothing left to accept, is
  // the shortage over.
  ASSERT_TRUE(waitForDescriptors([this, idle](int open) {
    return test_support::ListenQueueLength(Farlo().Pid(), port_) == 0 && open >= 0 && open <= idle + 2;
  })) << "farlo still holds " << Farlo().OpenDescriptorCount() << " descriptors, " << idle << " when idle, and "
      << test_support::ListenQueueLength(Farlo().Pid(), port_) << " clients wait to be accepted";

  TcpConnection late = Connect();
  ASSERT_TRUE(late.Valid()) << std::strerror(late.Error()) << "\n" << Farlo().Stderr();
  ASSERT_TRUE(late.SendAll("served after the burst"));
  late.ShutdownWrite();
  const auto echoed = late.ReceiveToEnd();
  EXPECT_EQ(echoed.data, "served after the burst") << Farlo().Stderr();
  EXPECT_EQ(echoed.end, StreamEnd::Eof);
  const std::vector<std::string> messages = Messages();
  EXPECT_LT(messages.size(), 22u) << Farlo().Stderr();
  for (const std::string& message : messages) EXPECT_EQ(message.rfind("Stopping proxy", 0), std::string::npos);
  EXPECT_TRUE(StopWith(SIGTERM));
}

}  // namespace
}  // namespace farlo_process
