#include "farlo/udp/udp_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <system_error>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include "farlo/loop/event_loops.hpp"
#include "farlo/udp/datagram_send.hpp"
#include "platform/ip_address.hpp"
#include "support/own_sockets.hpp"
#include "support/peers.hpp"
#include "support/stderr_capture.hpp"
#include "support/wait_until.hpp"

namespace farlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::CountOwnSockets;
using test_support::OwnInetSockets;
using test_support::OwnSocket;
using test_support::StderrCapture;
using test_support::Transport;
using test_support::UdpBackend;
using test_support::UdpSocket;
using test_support::Until;
using test_support::WaitUntil;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::Eq;
using ::testing::IsEmpty;

// Short enough that a test sees several entries come and go; long enough that a loaded machine,
// which may stall the proxy or the test for a few hundred milliseconds, keeps up with a client
// sending four times per limit.
constexpr std::chrono::milliseconds kIdleLimit = 1000ms;
constexpr auto kDeadline = 5s;
const std::string kHeader = "HDR:";

platform::Address Loopback(std::int64_t port) { return {platform::ParseIP("127.0.0.1"), port, {}}; }

std::chrono::milliseconds Millis(Clock::duration span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span);
}

// Local ports of the UDP sockets of this process that are connected to 127.0.0.1:backendPort.
std::vector<std::uint16_t> BackendSocketPorts(std::uint16_t backendPort) {
  std::vector<std::uint16_t> ports;
  for (const OwnSocket& socket : OwnInetSockets(Transport::Udp)) {
    if (socket.family == AF_INET && socket.peer && socket.peer->ip == "127.0.0.1" && socket.peer->port == backendPort) {
      ports.push_back(socket.local.port);
    }
  }
  return ports;
}

// The most a socket may ask for as its receive buffer, in bytes.
std::size_t SystemReceiveBufferLimit() {
  std::ifstream limit("/proc/sys/net/core/rmem_max");
  std::size_t bytes = 0;
  return limit >> bytes ? bytes : 0;
}

// Keeps every loop, or only the loop `only`, busy with a task of its own until it goes out of scope.
class LoopsHeld {
 public:
  explicit LoopsHeld(EventLoops& loops, std::optional<std::size_t> only = std::nullopt)
      : count_(only ? 1 : static_cast<int>(loops.Size())) {
    for (std::size_t i = 0; i < loops.Size(); ++i) {
      if (only && i != *only) continue;
      asio::post(loops.At(i), [this] {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [this] { return released_; });
        --waiting_;
        changed_.notify_all();
      });
    }
  }
  ~LoopsHeld() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return waiting_ == 0; });
  }
  LoopsHeld(const LoopsHeld&) = delete;
  LoopsHeld& operator=(const LoopsHeld&) = delete;

  bool AllWaiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [this] { return waiting_ == count_; });
  }

 private:
  const int count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

class UdpProxyTest : public ::testing::Test {
 protected:
  explicit UdpProxyTest(std::size_t loopCount = 2) : loops_(loopCount) { loops_.Start(); }

  // Everything runs on the loops until the proxy is closed; only then do the loops stop, and the
  // proxy goes last.
  ~UdpProxyTest() override {
    if (proxy_) {
      proxy_->Close();
      WaitUntil([this] { return doneCount_ > 0; });
      // Every task of the proxy ends before its loop is taken down.
      WaitUntil([this] { return proxy_.use_count() == 1; });
    }
    loops_.Stop();
    proxy_.reset();
  }

  [[nodiscard]] bool StartProxy(std::uint16_t backendPort, Clock::duration idleLimit = kIdleLimit,
                                DatagramSender send = SendDatagrams,
                                Clock::duration clientSocketIdleLimit = UDPConnTrackTimeout) {
    const std::vector<std::uint8_t> header(kHeader.begin(), kHeader.end());
    auto made = UDPProxy::New(loops_, Loopback(0), Loopback(backendPort), header,
                              {idleLimit, send, clientSocketIdleLimit});
    if (const auto* error = std::get_if<ProxyError>(&made)) {
      ADD_FAILURE() << error->text;
      return false;
    }
    proxy_ = std::get<std::shared_ptr<UDPProxy>>(std::move(made));
    port_ = static_cast<std::uint16_t>(proxy_->FrontendAddr().port);
    proxy_->Run([this] { ++doneCount_; });
    return true;
  }

  // The receive buffer a burst test needs the system to allow.
  static constexpr std::size_t kBurstBuffer = 4 << 20;
  // Starts the proxy in front of `backend` and connects `client` to it, with room for a burst.
  [[nodiscard]] bool StartForBursts(const UdpBackend& backend, UdpSocket& client, Clock::duration idleLimit) {
    client.SetBufferSizes(kBurstBuffer);
    return StartProxy(backend.Port(), idleLimit) && ConnectToProxy(client);
  }

  bool Send(UdpSocket& client, const std::string& payload) { return client.SendTo(payload, "127.0.0.1", port_); }
  // A client connected to the proxy hears only the proxy, not a stray datagram that another test
  // sent to a port the system has since handed out again.
  bool ConnectToProxy(UdpSocket& client) { return client.Connect("127.0.0.1", port_); }

  // The one socket the proxy holds for the backend at `backendPort`, once it is there.
  std::optional<std::uint16_t> OnlyBackendSocket(std::uint16_t backendPort) {
    std::vector<std::uint16_t> ports;
    if (!WaitUntil([&] { return !(ports = BackendSocketPorts(backendPort)).empty(); }) || ports.size() != 1) {
      ADD_FAILURE() << "backend sockets open: " << ports.size();
      return std::nullopt;
    }
    return ports[0];
  }

  EventLoops loops_;
  std::shared_ptr<UDPProxy> proxy_;
  std::uint16_t port_ = 0;
  std::atomic<int> doneCount_{0};
};

enum class Backend { Echo, Silent, ClosedPort };

struct LifetimeCase {
  const char* name;
  Backend backend;
};

std::string CaseName(const ::testing::TestParamInfo<LifetimeCase>& info) { return info.param.name; }
void PrintTo(const LifetimeCase& c, std::ostream* out) { *out << c.name; }

class UnansweredEntryTest : public UdpProxyTest, public ::testing::WithParamInterface<LifetimeCase> {};

// A backend that never answers, and a port where nothing listens (the host answers each datagram
// with port unreachable): either way the entry serves every datagram until the limit, then goes.
TEST_P(UnansweredEntryTest, EndsAtTheLimitAndTheNextDatagramOpensANewSocket) {
  std::optional<UdpBackend> backend;
  std::uint16_t backendPort = 0;
  if (GetParam().backend == Backend::Silent) {
    backend.emplace("127.0.0.1", UdpBackend::Silent);
    backendPort = backend->Port();
  } else {
    backendPort = test_support::FreePort(test_support::Transport::Udp);
  }
  UdpSocket client;
  StderrCapture log;
  ASSERT_TRUE(StartProxy(backendPort));
  ASSERT_TRUE(ConnectToProxy(client));

  const auto start = Clock::now();
  std::optional<std::uint16_t> first;
  for (int i = 0; i < 3; ++i) {
    const std::string payload = "ping " + std::to_string(i);
    ASSERT_TRUE(client.Send(payload));
    if (backend) {
      auto arrived = backend->Next(kDeadline);
      ASSERT_TRUE(arrived) << payload;
      EXPECT_EQ(arrived->data, kHeader + payload);
    }
    // The three rounds take a tenth of the limit each, leaving the rest for checking.
    EXPECT_FALSE(client.Receive(kIdleLimit / 10)) << "a reply came from nowhere";
    auto socket = OnlyBackendSocket(backendPort);
    ASSERT_TRUE(socket) << payload;
    if (!first) first = socket;
    EXPECT_EQ(*socket, *first) << payload << " went out on another socket";
  }

  ASSERT_TRUE(WaitUntil([&] { return BackendSocketPorts(backendPort).empty(); })) << "the entry outlived its limit";
  EXPECT_GE(Millis(Clock::now() - start).count(), kIdleLimit.count()) << "ms: the entry ended before its limit";

  ASSERT_TRUE(client.Send("again"));
  auto second = OnlyBackendSocket(backendPort);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  if (backend) {
    auto arrived = backend->Next(kDeadline);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->port, *second);
  }

  // A send may meet the refusal of the one before it; nothing else is worth a line.
  auto refusedOn = [&](std::uint16_t local) {
    return "Can't Write a datagram to udp/127.0.0.1:" + std::to_string(backendPort) + ": write udp 127.0.0.1:" +
           std::to_string(local) + "->127.0.0.1:" + std::to_string(backendPort) + ": write: connection refused";
  };
  if (backend) {
    EXPECT_THAT(log.Take(), IsEmpty());
  } else {
    EXPECT_THAT(log.Take(), Each(AnyOf(Eq(refusedOn(*first)), Eq(refusedOn(*second)))));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, UnansweredEntryTest,
                         ::testing::Values(LifetimeCase{"SilentBackend", Backend::Silent},
                                           LifetimeCase{"ClosedPort", Backend::ClosedPort}),
                         CaseName);

class ClientTrafficTest : public UdpProxyTest, public ::testing::WithParamInterface<LifetimeCase> {};

// The client sends four times per limit for three limits. Replies renew the entry, so one socket
// serves it all; without replies the entry ends at its limit however busy the client is.
TEST_P(ClientTrafficTest, OnlyRepliesKeepTheEntry) {
  const bool echo = GetParam().backend == Backend::Echo;
  UdpBackend backend("127.0.0.1", echo ? UdpBackend::Echo : UdpBackend::Silent);
  UdpSocket client;
  StderrCapture log;
  ASSERT_TRUE(StartProxy(backend.Port()));
  ASSERT_TRUE(ConnectToProxy(client));

  constexpr int kSends = 12;
  const auto start = Clock::now();
  std::optional<std::uint16_t> first;
  std::optional<Clock::duration> changedAt;
  for (int i = 0; i < kSends && !changedAt; ++i) {
    const std::string payload = "tick " + std::to_string(i);
    const auto sentAt = Clock::now() - start;
    ASSERT_TRUE(client.Send(payload));
    auto arrived = backend.Next(kDeadline);
    ASSERT_TRUE(arrived) << payload;
    EXPECT_EQ(arrived->data, kHeader + payload);
    if (!first) first = arrived->port;
    if (arrived->port != *first) changedAt = sentAt;
    if (echo) {
      auto reply = client.Receive(kDeadline);
      ASSERT_TRUE(reply) << payload;
      EXPECT_EQ(reply->data, kHeader + payload);
    }
    EXPECT_FALSE(client.Receive(Until(start + kIdleLimit * (i + 1) / 4))) << "unexpected reply after " << payload;
  }

  if (echo) {
    EXPECT_FALSE(changedAt) << "the entry ended although every datagram was answered";
    EXPECT_THAT(BackendSocketPorts(backend.Port()), ElementsAre(*first));
  } else {
    ASSERT_TRUE(changedAt) << "client traffic kept the entry for " << kSends << " quarters of its limit";
    EXPECT_GE(Millis(*changedAt).count(), (kIdleLimit / 2).count()) << "ms: the entry ended well before its limit";
    EXPECT_TRUE(WaitUntil([&] { return BackendSocketPorts(backend.Port()).size() == 1; }))
        << "the ended entry's socket stayed open";
  }
  EXPECT_THAT(log.Take(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientTrafficTest,
                         ::testing::Values(LifetimeCase{"EchoBackend", Backend::Echo},
                                           LifetimeCase{"SilentBackend", Backend::Silent}),
                         CaseName);

// A backend may answer one datagram with a burst; every reply of it reaches the client, in order,
// however many were waiting at once.
TEST_F(UdpProxyTest, PassesOnEveryReplyOfABurst) {
  UdpSocket backend;
  UdpSocket client;
  ASSERT_TRUE(StartProxy(backend.Port()));
  ASSERT_TRUE(ConnectToProxy(client));
  ASSERT_TRUE(client.Send("ask"));
  auto asked = backend.Receive(kDeadline);
  ASSERT_TRUE(asked);

  constexpr int kReplies = 100;
  for (int i = 0; i < kReplies; ++i) ASSERT_TRUE(backend.SendTo("reply " + std::to_string(i), asked->ip, asked->port));
  for (int i = 0; i < kReplies; ++i) {
    auto reply = client.Receive(kDeadline);
    ASSERT_TRUE(reply) << "reply " << i << " was lost";
    EXPECT_EQ(reply->data, "reply " + std::to_string(i));
  }
}

// Datagrams that arrive while the proxy's loops are busy wait in the listener's receive buffer;
// a burst far larger than the system's default buffer holds must come through whole and in order.
// A payload of `size` bytes that begins with its number `i`.
std::string NumberedPayload(int i, std::size_t size) {
  const std::string number = std::to_string(i) + ".";
  return number + std::string(size - number.size(), '.');
}

struct BurstCase {
  const char* name;
  int datagrams;
  std::size_t size;  // of each datagram
  bool loopsBusy;    // the burst arrives while every loop is busy elsewhere
};

void PrintTo(const BurstCase& burstCase, std::ostream* out) { *out << burstCase.name; }

class Burst : public UdpProxyTest, public ::testing::WithParamInterface<BurstCase> {};

// A burst that the listener's buffer has room for reaches the backend whole and in order, however
// much of it came while the proxy's loop was busy elsewhere.
TEST_P(Burst, ThatTheListenerHasRoomForComesThroughWhole) {
  if (SystemReceiveBufferLimit() < kBurstBuffer) GTEST_SKIP() << "the system caps receive buffers below 4 MiB";
  const BurstCase& burst = GetParam();
  UdpBackend backend("127.0.0.1", UdpBackend::Silent);
  UdpSocket client;
  ASSERT_TRUE(StartForBursts(backend, client, 1h));
  ASSERT_TRUE(client.Send("first"));
  ASSERT_TRUE(backend.Next(kDeadline)) << "the entry was not opened";

  auto numbered = [&burst](int i) { return NumberedPayload(i, burst.size); };
  {
    std::optional<LoopsHeld> held;
    if (burst.loopsBusy) {
      ASSERT_TRUE(held.emplace(loops_).AllWaiting());
    }
    for (int i = 0; i < burst.datagrams; ++i) ASSERT_TRUE(client.Send(numbered(i)));
  }
  for (int i = 0; i < burst.datagrams; ++i) {
    auto arrived = backend.Next(kDeadline);
    ASSERT_TRUE(arrived) << burst.datagrams - i << " datagrams of the burst were lost";
    ASSERT_EQ(arrived->data, kHeader + numbered(i));
  }
}

// A receive takes 32 datagrams at most; a burst is many of those.
INSTANTIATE_TEST_SUITE_P(UdpProxyTest, Burst,
                         ::testing::Values(BurstCase{"OfSmallDatagramsWhileTheLoopsAreBusy", 1000, 64, true},
                                           BurstCase{"OfManySmallDatagramsWhileTheLoopsAreBusy", 3000, 64, true},
                                           BurstCase{"OfLargeDatagramsSentBackToBack", 40, 60000, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Clients whose bursts mix in every receive: each client's datagrams reach the backend in the
// order sent, on a socket of its own, and each client gets exactly its own replies, in order.
class MixedClientsTest : public UdpProxyTest {
 protected:
  MixedClientsTest() : UdpProxyTest(4) {}

  // Adds `count` clients connected to the proxy, with `bufferBytes` of socket buffers each when
  // given; false when one could not be connected.
  [[nodiscard]] bool ConnectClients(int count, std::vector<std::unique_ptr<UdpSocket>>& clients, int bufferBytes = 0) {
    for (int c = 0; c < count; ++c) {
      clients.push_back(std::make_unique<UdpSocket>());
      if (bufferBytes > 0) clients.back()->SetBufferSizes(bufferBytes);
      if (!ConnectToProxy(*clients.back())) return false;
    }
    return true;
  }

  // The backend gets `each` datagrams "CLIENT/N" of each of `clients` clients, on a socket of the
  // client's own and in the order sent, N from 0.
  static void ExpectEachClientInOrder(UdpBackend& backend, int clients, int each) {
    std::map<std::uint16_t, std::vector<std::string>> byBackendSocket;
    for (int n = 0; n < clients * each; ++n) {
      auto arrived = backend.Next(kDeadline);
      ASSERT_TRUE(arrived) << n << " datagrams reached the backend";
      byBackendSocket[arrived->port].push_back(arrived->data);
    }
    ASSERT_EQ(byBackendSocket.size(), static_cast<std::size_t>(clients));
    for (const auto& [port, datagrams] : byBackendSocket) {
      const std::string client = datagrams[0].substr(kHeader.size(), datagrams[0].find('/') - kHeader.size());
      for (int n = 0; n < each; ++n) {
        ASSERT_EQ(datagrams[n], kHeader + client + "/" + std::to_string(n)) << "on backend socket " << port;
      }
    }
  }
};

TEST_F(MixedClientsTest, KeepEachClientsOrderAndReplies) {
  constexpr int kClients = 8;
  constexpr int kRounds = 10;
  constexpr int kBurst = 20;
  UdpBackend backend;
  std::vector<std::unique_ptr<UdpSocket>> clients;
  ASSERT_TRUE(StartProxy(backend.Port(), 1h));
  ASSERT_TRUE(ConnectClients(kClients, clients, 1 << 20));
  auto payload = [](int c, int n) { return std::to_string(c) + "/" + std::to_string(n); };

  for (int round = 0; round < kRounds; ++round) {
    // Every client's burst is on its way before any reply is read, so batches mix the clients.
    for (int c = 0; c < kClients; ++c) {
      for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(clients[c]->Send(payload(c, round * kBurst + i)));
    }
    for (int c = 0; c < kClients; ++c) {
      for (int i = 0; i < kBurst; ++i) {
        auto reply = clients[c]->Receive(kDeadline);
        ASSERT_TRUE(reply) << "client " << c << " lost reply " << round * kBurst + i;
        ASSERT_EQ(reply->data, kHeader + payload(c, round * kBurst + i));
      }
    }
  }

  ASSERT_NO_FATAL_FAILURE(ExpectEachClientInOrder(backend, kClients, kRounds * kBurst));
}

// Sockets of this process connected to the client at 127.0.0.1:`clientPort`: a socket of the
// client's own, where the endpoint gives it one.
std::size_t SocketsConnectedTo(std::uint16_t clientPort) {
  std::size_t count = 0;
  for (const OwnSocket& socket : OwnInetSockets(Transport::Udp)) {
    count += socket.peer && socket.peer->ip == "127.0.0.1" && socket.peer->port == clientPort;
  }
  return count;
}

// An endpoint spread over the loops, by a group of listeners or by sockets of the clients' own:
// while any one loop is held up, the clients served by the other loops are still served, and once
// it is free its own clients' datagrams follow. With sixteen clients, all of them landing on one
// loop of four is too unlikely to matter.
class SpreadEndpointTest : public MixedClientsTest {};

TEST_F(SpreadEndpointTest, ServesItsClientsWhileAnyOneLoopIsHeld) {
  constexpr int kClients = 16;
  UdpBackend backend;
  std::vector<std::unique_ptr<UdpSocket>> clients;
  ASSERT_TRUE(StartProxy(backend.Port(), 1h));
  ASSERT_TRUE(ConnectClients(kClients, clients));
  auto payload = [](int c, std::size_t round) { return std::to_string(c) + "/" + std::to_string(round); };
  // A client gets its own socket with its first datagram.
  for (int c = 0; c < kClients; ++c) {
    ASSERT_TRUE(clients[c]->Send("hello"));
    ASSERT_TRUE(clients[c]->Receive(kDeadline)) << "client " << c << " got no reply";
  }
  for (int c = 0; c < kClients; ++c) ASSERT_TRUE(backend.Next(kDeadline));

  std::map<int, std::vector<std::string>> byClient;  // what reached the backend, by client
  for (std::size_t held = 0; held < loops_.Size(); ++held) {
    std::vector<std::string> arrived;
    {
      LoopsHeld hold(loops_, held);
      ASSERT_TRUE(hold.AllWaiting());
      for (int c = 0; c < kClients; ++c) ASSERT_TRUE(clients[c]->Send(payload(c, held)));
      auto first = backend.Next(kDeadline);
      ASSERT_TRUE(first) << "nothing was served while loop " << held << " was held";
      arrived.push_back(first->data);
    }
    while (arrived.size() < kClients) {
      auto next = backend.Next(kDeadline);
      ASSERT_TRUE(next) << kClients - arrived.size() << " datagrams lost after loop " << held << " was held";
      arrived.push_back(next->data);
    }
    for (int c = 0; c < kClients; ++c) {
      auto reply = clients[c]->Receive(kDeadline);
      ASSERT_TRUE(reply) << "client " << c << " lost its reply after loop " << held << " was held";
      EXPECT_EQ(reply->data, kHeader + payload(c, held));
    }
    for (const std::string& data : arrived) {
      byClient[std::stoi(data.substr(kHeader.size()))].push_back(data);
    }
  }
  ASSERT_EQ(byClient.size(), static_cast<std::size_t>(kClients));
  for (const auto& [c, datagrams] : byClient) {
    for (std::size_t round = 0; round < loops_.Size(); ++round) {
      ASSERT_EQ(datagrams.at(round), kHeader + payload(c, round)) << "client " << c;
    }
  }

  // The group holds the address as one listener would, and no endpoint joins a group that another
  // program of this user made on its address.
  const int foreign = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(foreign, 0);
  const int on = 1;
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof loopback;
  const bool foreignBound =
      ::setsockopt(foreign, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
      ::bind(foreign, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0 &&
      ::getsockname(foreign, reinterpret_cast<sockaddr*>(&loopback), &length) == 0;
  if (!foreignBound) {
    ::close(foreign);
    FAIL() << "no socket of a group could be bound";
  }
  const std::uint16_t foreignPort = ntohs(loopback.sin_port);
  for (const std::uint16_t taken : {port_, foreignPort}) {
    auto second = UDPProxy::New(loops_, Loopback(taken), Loopback(backend.Port()), {});
    ASSERT_TRUE(std::holds_alternative<ProxyError>(second)) << "port " << taken << " was bound twice";
    EXPECT_EQ(std::get<ProxyError>(second).text,
              "listen udp4 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use");
  }
  ::close(foreign);
}

// Clients whose first bursts wait on the listener, and go on while the clients get sockets of
// their own: what each client sent before and after keeps its order, on one backend socket.
TEST_F(MixedClientsTest, FirstBurstsAndWhatFollowsKeepTheirOrder) {
  constexpr int kClients = 4;
  constexpr int kEach = 300;
  if (SystemReceiveBufferLimit() < kBurstBuffer) GTEST_SKIP() << "the system caps receive buffers below 4 MiB";
  UdpBackend backend("127.0.0.1", UdpBackend::Silent);
  std::vector<std::unique_ptr<UdpSocket>> clients;
  ASSERT_TRUE(StartProxy(backend.Port(), 1h));
  ASSERT_TRUE(ConnectClients(kClients, clients, 1 << 20));
  auto payload = [](int c, int n) { return std::to_string(c) + "/" + std::to_string(n); };
  {
    LoopsHeld hold(loops_);
    ASSERT_TRUE(hold.AllWaiting());
    for (int n = 0; n < kEach; ++n) {
      for (int c = 0; c < kClients; ++c) ASSERT_TRUE(clients[c]->Send(payload(c, n)));
    }
  }
  for (int n = kEach; n < 2 * kEach; ++n) {
    for (int c = 0; c < kClients; ++c) ASSERT_TRUE(clients[c]->Send(payload(c, n)));
  }

  ASSERT_NO_FATAL_FAILURE(ExpectEachClientInOrder(backend, kClients, 2 * kEach));
}

// A client's own socket goes once the client has no entry and has been silent for the limit:
// with the entry, when both limits are the same. The client's next datagram is served as a new
// client's.
TEST_F(UdpProxyTest, AClientsOwnSocketGoesAfterSilenceAndTheClientIsServedAgain) {
  constexpr auto kLimit = 1s;
  UdpBackend backend;
  UdpSocket client;
  ASSERT_TRUE(StartProxy(backend.Port(), kLimit, SendDatagrams, kLimit));
  ASSERT_TRUE(ConnectToProxy(client));
  for (const std::string payload : {"before", "after"}) {
    ASSERT_TRUE(client.Send(payload));
    auto reply = client.Receive(kDeadline);
    ASSERT_TRUE(reply) << "no reply to " << payload;
    EXPECT_EQ(reply->data, kHeader + payload);
#if !defined(FARLO_LINUX_FAST_PATHS)
    EXPECT_EQ(SocketsConnectedTo(client.Port()), 1u) << "the client has no socket of its own";
#endif
    ASSERT_TRUE(WaitUntil([&] { return BackendSocketPorts(backend.Port()).empty(); })) << "the entry stayed";
    // Well within another limit, which a socket kept once more would stay for.
    EXPECT_TRUE(WaitUntil([&] { return SocketsConnectedTo(client.Port()) == 0; }, kLimit / 2))
        << "the client's own socket outlived its entry";
  }
}

// An endpoint on an address the system does not use to reach its client: the replies still come
// from the endpoint's address, or the client, connected to it, would never see them.
TEST_F(UdpProxyTest, RepliesComeFromTheEndpointsAddressWhateverTheClientsRoute) {
  UdpBackend backend;
  const std::vector<std::uint8_t> header(kHeader.begin(), kHeader.end());
  auto made = UDPProxy::New(loops_, {platform::ParseIP("127.0.0.2"), 0, {}}, Loopback(backend.Port()), header);
  if (std::holds_alternative<ProxyError>(made)) GTEST_SKIP() << "127.0.0.2 is not an address of this host";
  proxy_ = std::get<std::shared_ptr<UDPProxy>>(std::move(made));
  proxy_->Run([this] { ++doneCount_; });
  UdpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.2", static_cast<std::uint16_t>(proxy_->FrontendAddr().port)));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("hello " + std::to_string(i)));
    auto reply = client.Receive(kDeadline);
    ASSERT_TRUE(reply) << "reply " << i << " did not come from the endpoint's address";
    EXPECT_EQ(reply->data, kHeader + "hello " + std::to_string(i));
  }
}

// Entries that end every millisecond during bursts: a datagram whose entry ended meanwhile goes out
// on the client's next entry, never on the socket that was closed, and the backend gets every
// datagram in the order sent.
struct EndingEntriesCase {
  const char* name;
  int perRound;
  std::size_t size;  // of each datagram
};

void PrintTo(const EndingEntriesCase& endingCase, std::ostream* out) { *out << endingCase.name; }

class EntriesEndingDuringBursts : public MixedClientsTest, public ::testing::WithParamInterface<EndingEntriesCase> {};

TEST_P(EntriesEndingDuringBursts, LoseNothingAndKeepTheClientsOrder) {
  constexpr int kRounds = 10;
  if (SystemReceiveBufferLimit() < kBurstBuffer) GTEST_SKIP() << "the system caps receive buffers below 4 MiB";
  const EndingEntriesCase& burst = GetParam();
  UdpBackend backend("127.0.0.1", UdpBackend::Silent);
  UdpSocket client;
  StderrCapture log;
  ASSERT_TRUE(StartForBursts(backend, client, 1ms));

  auto numbered = [&burst](int i) { return NumberedPayload(i, burst.size); };
  std::set<std::uint16_t> backendSockets;
  for (int round = 0; round < kRounds; ++round) {
    const int first = round * burst.perRound;
    for (int i = first; i < first + burst.perRound; ++i) ASSERT_TRUE(client.Send(numbered(i)));
    for (int i = first; i < first + burst.perRound; ++i) {
      auto datagram = backend.Next(kDeadline);
      ASSERT_TRUE(datagram) << "round " << round << ": " << first + burst.perRound - i << " datagrams were lost";
      ASSERT_EQ(datagram->data.substr(0, 16), (kHeader + numbered(i)).substr(0, 16))
          << "out of order, " << backendSockets.size() << " backend sockets so far";
      ASSERT_EQ(datagram->data, kHeader + numbered(i));
      backendSockets.insert(datagram->port);
    }
  }
  EXPECT_GT(backendSockets.size(), 1u) << "no entry ended during the bursts";
  EXPECT_THAT(log.Take(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(UdpProxyTest, EntriesEndingDuringBursts,
                         ::testing::Values(EndingEntriesCase{"OfLargeDatagrams", 40, 60000},
                                           EndingEntriesCase{"OfManySmallDatagrams", 3000, 64}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Stands in for the system's send: the next sends in one direction find the system short of
// buffers, as macOS reports a full send queue of a UDP socket; every other send is the system's.
struct Shortage {
  std::atomic<int> toBackend{0};
  std::atomic<int> toClients{0};
  std::atomic<int> backendPort{0};
};
Shortage shortage;

// Whether `fd` is a socket connected to the backend; a reply may also leave on a connected socket.
bool ToTheBackend(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET) return false;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == shortage.backendPort;
}

std::size_t SendShortOfBuffers(int fd, std::span<const OutgoingDatagram> datagrams, const sockaddr* to,
                               socklen_t toLength, std::error_code& ec) {
  std::atomic<int>& refusals = ToTheBackend(fd) ? shortage.toBackend : shortage.toClients;
  for (int left = refusals.load(); left > 0;) {
    if (refusals.compare_exchange_weak(left, left - 1)) {
      ec = std::make_error_code(std::errc::no_buffer_space);
      return 0;
    }
  }
  return SendDatagrams(fd, datagrams, to, toLength, ec);
}

struct ShortageCase {
  const char* name;
  bool toBackend;
};

void PrintTo(const ShortageCase& c, std::ostream* out) { *out << c.name; }

class ShortOfBuffers : public UdpProxyTest, public ::testing::WithParamInterface<ShortageCase> {};

// A system short of buffers refuses a run of sends: the datagrams wait and go out once it has
// room again, every one and in order, the client keeps its entry, and one line a second at most
// says that the proxy waits.
TEST_P(ShortOfBuffers, DatagramsWaitAndTheEntryStays) {
  constexpr int kRefusals = 8;
  constexpr int kDatagrams = 5;
  UdpBackend backend;
  UdpSocket client;
  StderrCapture log;
  shortage.backendPort = backend.Port();
  ASSERT_TRUE(StartProxy(backend.Port(), 1h, SendShortOfBuffers));
  ASSERT_TRUE(ConnectToProxy(client));
  ASSERT_TRUE(client.Send("open"));
  auto opened = backend.Next(kDeadline);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(client.Receive(kDeadline));

  const auto start = Clock::now();
  (GetParam().toBackend ? shortage.toBackend : shortage.toClients) = kRefusals;
  for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(client.Send("datagram " + std::to_string(i)));
  for (int i = 0; i < kDatagrams; ++i) {
    auto arrived = backend.Next(kDeadline);
    ASSERT_TRUE(arrived) << "datagram " << i << " was lost";
    EXPECT_EQ(arrived->data, kHeader + "datagram " + std::to_string(i));
    EXPECT_EQ(arrived->port, opened->port) << "the client's entry ended";
  }
  for (int i = 0; i < kDatagrams; ++i) {
    auto reply = client.Receive(kDeadline);
    ASSERT_TRUE(reply) << "reply " << i << " was lost";
    EXPECT_EQ(reply->data, kHeader + "datagram " + std::to_string(i));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(shortage.toBackend + shortage.toClients, 0) << "the sends were not tried again";
  ASSERT_TRUE(client.Send("after"));
  auto after = backend.Next(kDeadline);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->port, opened->port) << "the client's entry ended";

  const std::string to = GetParam().toBackend ? "127.0.0.1:" + std::to_string(backend.Port())
                                              : "127.0.0.1:" + std::to_string(client.Port());
  const std::string from = GetParam().toBackend ? "udp 127.0.0.1:" + std::to_string(opened->port)
                                                : "udp4 127.0.0.1:" + std::to_string(port_);
  const auto lines = log.Take();
  EXPECT_THAT(lines, Each(Eq("Waiting to write datagrams to udp/" + to + ": write " + from + "->" + to +
                             ": write: no buffer space available")));
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1) << "more than one line a second";
}

INSTANTIATE_TEST_SUITE_P(UdpProxyTest, ShortOfBuffers,
                         ::testing::Values(ShortageCase{"ToTheBackend", true}, ShortageCase{"ToTheClient", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(UdpProxyTest, CloseEndsEveryEntryWithoutALogLine) {
  UdpBackend backend;
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<UdpSocket>());
  StderrCapture log;
  const int socketsBefore = CountOwnSockets();
  // Entries that cannot expire during the test: only Close can end them.
  ASSERT_TRUE(StartProxy(backend.Port(), 1h));
  for (auto& client : clients) {
    ASSERT_TRUE(Send(*client, "hello"));
    ASSERT_TRUE(client->Receive(kDeadline)) << "no echo";
  }
  ASSERT_EQ(BackendSocketPorts(backend.Port()).size(), clients.size());

  proxy_->Close();
  ASSERT_TRUE(WaitUntil([this] { return doneCount_ > 0; })) << "Run did not stop";
  EXPECT_TRUE(WaitUntil([&] { return CountOwnSockets() == socketsBefore; }))
      << CountOwnSockets() - socketsBefore << " sockets of the proxy are still open";
  EXPECT_TRUE(WaitUntil([this] { return proxy_.use_count() == 1; })) << "tasks of the proxy are still running";
  EXPECT_EQ(doneCount_, 1);
  EXPECT_THAT(log.Take(), IsEmpty());
}

struct KeyCase {
  const char* source;
  unsigned short port;
  std::uint64_t high;
  std::uint64_t low;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.source << " port " << c.port; }

class ConnTrackKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ConnTrackKeyTest, SplitsTheSourceIntoBigEndianHalves) {
  const KeyCase& c = GetParam();
  const auto key = newUDPConnTrackKey({asio::ip::make_address(c.source), c.port});
  EXPECT_EQ(key.IPHigh, c.high);
  EXPECT_EQ(key.IPLow, c.low);
  EXPECT_EQ(key.Port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConnTrackKeyTest,
    ::testing::Values(KeyCase{"127.0.0.1", 5000, 0, 0x7F000001},
                      KeyCase{"255.255.255.254", 65535, 0, 0xFFFFFFFE},
                      KeyCase{"::1", 53, 0, 1},
                      KeyCase{"fedc:ba98:7654:3210:8899:aabb:ccdd:eeff", 1, 0xFEDCBA9876543210, 0x8899AABBCCDDEEFF},
                      // The zone names the link, not the client.
                      KeyCase{"fe80::1%7", 9, 0xFE80000000000000, 1}));

struct ClosedCase {
  const char* text;
  bool closed;
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class IsClosedErrorTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(IsClosedErrorTest, HoldsOnlyWhenTheCauseIsTheClosedSocket) {
  EXPECT_EQ(isClosedError(GetParam().text), GetParam().closed) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IsClosedErrorTest,
    ::testing::Values(ClosedCase{"read udp4 127.0.0.1:5000: use of closed network connection", true},
                      ClosedCase{"read udp6 [::1]:5000: use of closed network connection", true},
                      ClosedCase{"read udp4 127.0.0.1:5000: recvfrom: connection refused", false},
                      ClosedCase{"read udp4 127.0.0.1:5000: i/o timeout", false},
                      ClosedCase{"use of closed network connection: read udp4 127.0.0.1:5000", false},
                      ClosedCase{"", false}));

}  // namespace
}  // namespace farlo
