#include "farlo/tcp/tcp_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "farlo/loop/event_loops.hpp"
#include "platform/ip_address.hpp"
#include "platform/net_error.hpp"
#include "support/own_sockets.hpp"
#include "support/peers.hpp"
#include "support/stderr_capture.hpp"
#include "support/wait_until.hpp"

namespace farlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ConnectTcp;
using test_support::CountOwnSockets;
using test_support::Descriptor;
using test_support::OwnInetSockets;
using test_support::OwnSocket;
using test_support::ResetOnClose;
using test_support::StderrCapture;
using test_support::StreamEnd;
using test_support::TcpConnection;
using test_support::TcpListener;
using test_support::Transport;
using test_support::Until;
using test_support::WaitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A route header's size, with a zero byte and bytes above 0x7F in it.
const std::string kHeader = [] {
  std::string header;
  for (int i = 0; i < 24; ++i) header.push_back(static_cast<char>(i * 11));
  return header;
}();

platform::Address Loopback(std::int64_t port) { return {platform::ParseIP("127.0.0.1"), port, {}}; }

// TCP sockets of this process that have sent their SYN and wait for the answer.
int CountConnectingSockets() {
  const auto sockets = OwnInetSockets(Transport::Tcp);
  return static_cast<int>(std::count_if(sockets.begin(), sockets.end(), [](const OwnSocket& socket) {
    return socket.family == AF_INET && socket.connecting;
  }));
}

// Both ends of one relayed connection: the client, and the backend's side once the header came.
struct RelayedPair {
  TcpConnection client;
  TcpConnection backend;
};

class TcpProxyTest : public ::testing::Test {
 protected:
  TcpProxyTest() { loops_.Start(); }

  // Everything runs on the loops until the proxy is closed; only then do the loops stop, and the
  // proxy goes last.
  ~TcpProxyTest() override {
    if (proxy_) {
      proxy_->Close();
      WaitUntil([this] { return doneCount_ > 0; });
    }
    loops_.Stop();
    proxy_.reset();
  }

  [[nodiscard]] bool StartProxy(std::uint16_t backendPort) {
    const std::vector<std::uint8_t> header(kHeader.begin(), kHeader.end());
    auto made = TCPProxy::New(loops_, Loopback(0), Loopback(backendPort), header);
    if (const auto* error = std::get_if<ProxyError>(&made)) {
      ADD_FAILURE() << error->text;
      return false;
    }
    proxy_ = std::get<std::shared_ptr<TCPProxy>>(std::move(made));
    port_ = static_cast<std::uint16_t>(proxy_->FrontendAddr().port);
    proxy_->Run([this] { ++doneCount_; });
    return true;
  }

  // Holds back the backend's connections (see HoldBackConnections, which `filler` keeps), starts
  // the proxy and connects a client to it: what the client sends waits at the proxy until the
  // dial is let through. A failure gives a client that is not Valid().
  TcpConnection ConnectWithDialHeldBack(TcpListener& backend, TcpConnection& filler);
  // Connects a client through the proxy to `backend`; nothing when that fails.
  std::optional<RelayedPair> RelayOne(TcpListener& backend);

  EventLoops loops_{2};
  std::shared_ptr<TCPProxy> proxy_;
  std::uint16_t port_ = 0;
  std::atomic<int> doneCount_{0};
};

std::uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

struct Ports {
  std::uint16_t local = 0;
  std::uint16_t peer = 0;
};

// Both ends of the connected IPv4 socket `fd`, or nothing when `fd` is no such socket.
std::optional<Ports> PortsOf(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.ss_family != AF_INET ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  return Ports{PortOf(local), PortOf(peer)};
}

// The descriptor of this process whose TCP connection runs from `localPort` to `peerPort`. The
// descriptor table is walked, so only call it while no thread opens or closes sockets.
std::optional<int> ConnectionDescriptor(std::uint16_t localPort, std::uint16_t peerPort) {
  for (int fd = 0; fd < 4096; ++fd) {
    const auto ports = PortsOf(fd);
    if (ports && ports->local == localPort && ports->peer == peerPort) return fd;
  }
  return std::nullopt;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0) << errno;
  return value;
}

// What peers see of the proxy's two connections: no-delay on both, keep-alive every 15 s towards
// the client and none towards the backend.
TEST_F(TcpProxyTest, ClientAndBackendConnectionsCarryTheirSocketOptions) {
  TcpListener backend;
  ASSERT_TRUE(StartProxy(backend.Port()));
  auto client = ConnectTcp("127.0.0.1", port_);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.SendAll("hello"));
  auto accepted = backend.Accept();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->Receive(kHeader.size() + 5), kHeader + "hello");

  const auto clientEnds = PortsOf(client.Fd());
  const auto backendEnds = PortsOf(accepted->Fd());
  ASSERT_TRUE(clientEnds && backendEnds);
  const auto clientSide = ConnectionDescriptor(port_, clientEnds->local);
  const auto backendSide = ConnectionDescriptor(backendEnds->peer, backend.Port());
  ASSERT_TRUE(clientSide) << "the proxy holds no connection from the client";
  ASSERT_TRUE(backendSide) << "the proxy holds no connection to the backend";

  EXPECT_NE(IntOption(*clientSide, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(*clientSide, SOL_SOCKET, SO_KEEPALIVE), 0);
#ifdef __APPLE__
  EXPECT_EQ(IntOption(*clientSide, IPPROTO_TCP, TCP_KEEPALIVE), 15);
#else
  EXPECT_EQ(IntOption(*clientSide, IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
  EXPECT_EQ(IntOption(*clientSide, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_NE(IntOption(*backendSide, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(IntOption(*backendSide, SOL_SOCKET, SO_KEEPALIVE), 0);
}

// Clients are handed to the loops in turn, so four clients keep both loops busy.
TEST_F(TcpProxyTest, CloseCutsEveryRelayAndRefusesNewClients) {
  TcpListener backend;
  StderrCapture log;
  const int socketsBefore = CountOwnSockets();
  ASSERT_TRUE(StartProxy(backend.Port()));

  std::vector<TcpConnection> clients;
  std::vector<TcpConnection> backendSides;
  for (int i = 0; i < 4; ++i) {
    const std::string payload = "client " + std::to_string(i);
    clients.push_back(ConnectTcp("127.0.0.1", port_));
    ASSERT_TRUE(clients.back().Valid()) << payload;
    ASSERT_TRUE(clients.back().SendAll(payload));
    auto accepted = backend.Accept();
    ASSERT_TRUE(accepted) << payload;
    backendSides.push_back(std::move(*accepted));
    EXPECT_EQ(backendSides.back().Receive(kHeader.size() + payload.size()), kHeader + payload);
  }

  proxy_->Close();
  const auto cutBy = Clock::now() + 1s;
  ASSERT_TRUE(WaitUntil([this] { return doneCount_ > 0; })) << "Run did not stop";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_NE(clients[i].ReceiveToEnd(Until(cutBy)).end, StreamEnd::StillOpen) << "client " << i;
    EXPECT_NE(backendSides[i].ReceiveToEnd(Until(cutBy)).end, StreamEnd::StillOpen) << "backend side " << i;
  }
  const int peerSockets = static_cast<int>(clients.size() + backendSides.size());
  EXPECT_TRUE(WaitUntil([&] { return CountOwnSockets() == socketsBefore + peerSockets; }))
      << CountOwnSockets() - socketsBefore - peerSockets << " sockets of the proxy are still open";
  EXPECT_TRUE(WaitUntil([this] { return proxy_.use_count() == 1; })) << "relays of the proxy are still running";

  auto late = ConnectTcp("127.0.0.1", port_);
  EXPECT_FALSE(late.Valid());
  EXPECT_EQ(late.Error(), ECONNREFUSED);

  const std::string front = "127.0.0.1:" + std::to_string(port_);
  EXPECT_THAT(log.Take(), ElementsAre("Stopping proxy on tcp/" + front + " for tcp/127.0.0.1:" +
                                      std::to_string(backend.Port()) + " (accept tcp4 " + front +
                                      ": use of closed network connection)"));
  EXPECT_EQ(doneCount_, 1);
}

// Fills the backend's queue, which has room for one pending connection, so that the proxy's
// connection attempt waits until the filler is accepted: what a client sends meanwhile is all
// waiting at the proxy when its relay starts.
TcpConnection HoldBackConnections(TcpListener& backend) {
  EXPECT_EQ(listen(backend.Fd(), 0), 0);
  auto filler = ConnectTcp("127.0.0.1", backend.Port());
  EXPECT_TRUE(filler.Valid());
  pollfd queued{backend.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&queued, 1, 5000), 1) << "the filler is not queued";
  return filler;
}

TcpConnection TcpProxyTest::ConnectWithDialHeldBack(TcpListener& backend, TcpConnection& filler) {
  filler = HoldBackConnections(backend);
  if (!StartProxy(backend.Port())) return {};
  return ConnectTcp("127.0.0.1", port_);
}

// Once the proxy dials a backend held back so: lets the dial through and returns the backend's
// side of it.
std::optional<TcpConnection> LetHeldBackDialThrough(TcpListener& backend) {
  if (!WaitUntil([] { return CountConnectingSockets() == 1; })) {
    ADD_FAILURE() << "the proxy is not connecting";
    return std::nullopt;
  }
  EXPECT_TRUE(backend.Accept()) << "the filler";
  auto relayed = backend.Accept();
  EXPECT_TRUE(relayed) << "the proxy did not connect";
  return relayed;
}

TEST_F(TcpProxyTest, HeaderGoesAheadOfBytesTheClientSentFirst) {
  TcpListener backend;
  StderrCapture log;
  TcpConnection filler;
  auto client = ConnectWithDialHeldBack(backend, filler);
  ASSERT_TRUE(client.Valid());
  const std::string payload = "bytes sent before the backend connection was up";
  ASSERT_TRUE(client.SendAll(payload));
  client.ShutdownWrite();
  auto relayed = LetHeldBackDialThrough(backend);
  ASSERT_TRUE(relayed);
  auto rest = relayed->ReceiveToEnd();
  EXPECT_EQ(rest.data, kHeader + payload);
  EXPECT_EQ(rest.end, StreamEnd::Eof);
  EXPECT_THAT(log.Take(), IsEmpty());
}

// A first hop that cannot be reached is named with the call that failed and the system's reason,
// whatever the reason: `farlo` sets no time limit of its own on a dial, so a dial that the system
// gave up on is no deadline of `farlo`'s.
TEST_F(TcpProxyTest, DialFailuresNameTheCallAndTheSystemsReason) {
  TcpListener backend;
  ASSERT_TRUE(StartProxy(backend.Port()));
  const std::string target = "127.0.0.1:" + std::to_string(backend.Port());
  for (const int error : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH}) {
    StderrCapture log;
    proxy_->DialFailed("connect", std::error_code(error, asio::system_category()));
    EXPECT_THAT(log.Take(), ElementsAre("Can't forward traffic to backend tcp/" + target + ": dial tcp " + target +
                                        ": connect: " + platform::ErrnoText(error)));
  }
}

// `size` bytes whose values run through a cycle of a prime length, so that bytes dropped or
// repeated anywhere show.
std::string CycledBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Bytes that `fd` has sent and its peer has yet to take in.
int UnacknowledgedBytes(int fd) {
  int bytes = -1;
#ifdef __linux__
  if (ioctl(fd, SIOCOUTQ, &bytes) != 0) return -1;
#else
  socklen_t length = sizeof bytes;
  if (getsockopt(fd, SOL_SOCKET, SO_NWRITE, &bytes, &length) != 0) return -1;
#endif
  return bytes;
}

// What the client does after the bytes behind the urgent byte.
enum class ClientThen { StaysOpen, Ends, Resets };

struct UrgentByteCase {
  const char* name;
  std::size_t before;  // bytes sent ahead of the urgent byte
  ClientThen then;
};

void PrintTo(const UrgentByteCase& urgentCase, std::ostream* out) { *out << urgentCase.name; }

class UrgentByte : public TcpProxyTest, public ::testing::WithParamInterface<UrgentByteCase> {};

// An urgent byte ends a read short of the bytes behind it, and a splice, which a bulk flow uses,
// stops at it for good: only an ordinary read passes it. The bytes behind it go on all the same,
// at once rather than when more bytes come, and so does the end of the stream. The urgent byte
// itself is out of band, not part of the stream, and is not carried.
TEST_P(UrgentByte, BytesBehindItGoOnWithoutWaitingForMore) {
  TcpListener backend;
  TcpConnection filler;
  auto client = ConnectWithDialHeldBack(backend, filler);
  ASSERT_TRUE(client.Valid());
  const std::string before = CycledBytes(GetParam().before);
  ASSERT_TRUE(client.SendAll(before));
  ASSERT_EQ(send(client.Fd(), "U", 1, MSG_OOB), 1);
  ASSERT_TRUE(client.SendAll("tail"));
  if (GetParam().then == ClientThen::Ends) client.ShutdownWrite();
  if (GetParam().then == ClientThen::Resets) {
    // A reset throws away what the proxy has not taken in yet.
    ASSERT_TRUE(WaitUntil([&client] { return UnacknowledgedBytes(client.Fd()) == 0; }));
    ASSERT_TRUE(ResetOnClose(client.Fd())) << errno;
    client.Close();
  }
  auto relayed = LetHeldBackDialThrough(backend);
  ASSERT_TRUE(relayed);
  const std::string expected = kHeader + before + "tail";
  if (GetParam().then != ClientThen::StaysOpen) {
    const auto rest = relayed->ReceiveToEnd(3s);
    EXPECT_TRUE(rest.data == expected) << rest.data.size() << " bytes arrived of " << expected.size();
    EXPECT_EQ(rest.end, StreamEnd::Eof);
  } else {
    const std::string received = relayed->Receive(expected.size(), 3s);
    EXPECT_TRUE(received == expected) << received.size() << " bytes arrived of " << expected.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Farlo, UrgentByte,
                         ::testing::Values(UrgentByteCase{"AfterAFewBytes", 2, ClientThen::StaysOpen},
                                           UrgentByteCase{"InABulkFlow", 200 * 1024, ClientThen::StaysOpen},
                                           UrgentByteCase{"InABulkFlowThatThenEnds", 200 * 1024, ClientThen::Ends},
                                           // Little enough to wait at the proxy whole before the reset.
                                           UrgentByteCase{"InABulkFlowThatThenResets", 64 * 1024, ClientThen::Resets}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

std::optional<RelayedPair> TcpProxyTest::RelayOne(TcpListener& backend) {
  auto client = ConnectTcp("127.0.0.1", port_);
  if (!client.Valid()) return std::nullopt;
  auto relayed = backend.Accept();
  if (!relayed || relayed->Receive(kHeader.size()) != kHeader) return std::nullopt;
  return RelayedPair{std::move(client), std::move(*relayed)};
}

// Bytes followed at once by a reset mostly reach the proxy together, in one wake-up. The
// bytes go on, and the other side then sees its stream end at once, not whenever it next speaks.
TEST_F(TcpProxyTest, BytesFollowedByAResetGoOnAndTheOtherSideSeesTheEnd) {
  constexpr int kRounds = 20;  // each side resets in turn, so that the two arrive together often
  TcpListener backend;
  ASSERT_TRUE(StartProxy(backend.Port()));
  for (int round = 0; round < kRounds; ++round) {
    const bool backendResets = round % 2 == 0;
    SCOPED_TRACE(std::string(backendResets ? "the backend" : "the client") + " resets, round " +
                 std::to_string(round));
    auto relayed = RelayOne(backend);
    ASSERT_TRUE(relayed);
    TcpConnection& resetting = backendResets ? relayed->backend : relayed->client;
    TcpConnection& other = backendResets ? relayed->client : relayed->backend;

    const std::string lastWords = "last words " + std::to_string(round);
    ASSERT_TRUE(resetting.SendAll(lastWords));
    EXPECT_TRUE(ResetOnClose(resetting.Fd())) << errno;
    resetting.Close();
    auto rest = other.ReceiveToEnd(2s);
    EXPECT_EQ(rest.data, lastWords);
    EXPECT_NE(rest.end, StreamEnd::StillOpen);
  }
}

// A reset is no end of a stream: its peer is gone for good, and nobody is left to read what the
// other side may still send. Both connections close at once, also while the other side stays
// silent, rather than waiting for it to speak.
TEST_F(TcpProxyTest, AResetClosesBothConnectionsWhileTheOtherSideStaysSilent) {
  TcpListener backend;
  ASSERT_TRUE(StartProxy(backend.Port()));
  for (const bool backendResets : {false, true}) {
    SCOPED_TRACE(backendResets ? "the backend resets" : "the client resets");
    const int socketsBefore = CountOwnSockets();
    auto relayed = RelayOne(backend);
    ASSERT_TRUE(relayed);
    TcpConnection& resetting = backendResets ? relayed->backend : relayed->client;
    TcpConnection& silent = backendResets ? relayed->client : relayed->backend;

    ASSERT_TRUE(ResetOnClose(resetting.Fd())) << errno;
    resetting.Close();
    // What is left open is the test's own silent side, with nothing of the proxy's.
    EXPECT_TRUE(WaitUntil([&] { return CountOwnSockets() == socketsBefore + 1; }, 2s))
        << CountOwnSockets() - socketsBefore - 1 << " sockets of the proxy are still open";
    EXPECT_NE(silent.ReceiveToEnd(2s).end, StreamEnd::StillOpen);
  }
}

// Small messages in turns, as requests and answers go: each one goes on at once, however many
// turns came before, in both directions, and so does a backend that speaks first. A stream that
// ends right behind an answer ends at once as well, while the other way goes on; once both have
// ended, both connections close.
TEST_F(TcpProxyTest, MessagesInTurnsGoOnAtOnceAndSoDoesTheEndBehindThem) {
  constexpr int kTurns = 20;
  TcpListener backend;
  ASSERT_TRUE(StartProxy(backend.Port()));
  const int socketsBefore = CountOwnSockets();
  auto relayed = RelayOne(backend);
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(relayed->backend.SendAll("greeting"));
  ASSERT_EQ(relayed->client.Receive(8, 2s), "greeting");
  for (int turn = 0; turn < kTurns; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const std::string ask = "ask " + std::to_string(turn);
    const std::string answer = "answer " + std::to_string(turn);
    ASSERT_TRUE(relayed->client.SendAll(ask));
    ASSERT_EQ(relayed->backend.Receive(ask.size(), 2s), ask);
    ASSERT_TRUE(relayed->backend.SendAll(answer));
    ASSERT_EQ(relayed->client.Receive(answer.size(), 2s), answer);
  }
  ASSERT_TRUE(relayed->backend.SendAll("last"));
  relayed->backend.ShutdownWrite();
  const auto toClient = relayed->client.ReceiveToEnd(2s);
  EXPECT_EQ(toClient.data, "last");
  EXPECT_EQ(toClient.end, StreamEnd::Eof);

  ASSERT_TRUE(relayed->client.SendAll("after the end"));
  ASSERT_EQ(relayed->backend.Receive(13, 2s), "after the end");
  relayed->client.ShutdownWrite();
  const auto toBackend = relayed->backend.ReceiveToEnd(2s);
  EXPECT_EQ(toBackend.data, "");
  EXPECT_EQ(toBackend.end, StreamEnd::Eof);
  // What is left open is the test's own two sockets, with nothing of the proxy's.
  EXPECT_TRUE(WaitUntil([&] { return CountOwnSockets() == socketsBefore + 2; }, 2s))
      << CountOwnSockets() - socketsBefore - 2 << " sockets of the proxy are still open";
}

// Every loop accepts, and a loop that serves more clients than another leaves new ones to the
// others only for a moment: a loop held up by long work holds up no new client, even while it
// serves the fewest.
TEST_F(TcpProxyTest, NewClientsAreServedWhileALoopIsHeldUp) {
  TcpListener backend;
  ASSERT_TRUE(StartProxy(backend.Port()));
  std::promise<void> letGo;
  std::shared_future<void> letGoSeen = letGo.get_future().share();
  std::atomic<bool> heldUp{false};
  asio::post(loops_.At(0), [letGoSeen, &heldUp] {
    heldUp = true;
    letGoSeen.wait_for(10s);
  });
  ASSERT_TRUE(WaitUntil([&heldUp] { return heldUp.load(); }));

  std::vector<RelayedPair> relayed;
  for (int i = 0; i < 3; ++i) {
    auto pair = RelayOne(backend);
    EXPECT_TRUE(pair) << "client " << i << " was not served";
    if (!pair) break;
    relayed.push_back(std::move(*pair));
  }
  letGo.set_value();
}

// Sends `count` pieces of `size` bytes, each from a page of its own and passed to the socket by
// reference, as packets from a network come: the receiver's queue then holds them as as many
// separate pieces. What was sent, in order.
std::string SendSeparatePieces(int fd, int count, int size) {
  constexpr long kPage = 4096;
  int ends[2];
  if (pipe(ends) != 0) return {};
  const Descriptor readEnd(ends[0]);
  const Descriptor writeEnd(ends[1]);
  void* pages = mmap(nullptr, kPage * count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return {};
  auto* bytes = static_cast<char*>(pages);
  std::string sent;
  for (int i = 0; i < count; ++i) {
    std::memset(bytes + kPage * i, 'a' + i % 26, static_cast<std::size_t>(size));
    sent.append(bytes + kPage * i, static_cast<std::size_t>(size));
  }
  constexpr int kPiecesPerCall = 16;  // what a pipe holds by default
  for (int i = 0; i < count; i += kPiecesPerCall) {
    iovec pieces[kPiecesPerCall];
    int n = 0;
    for (; n < kPiecesPerCall && i + n < count; ++n) pieces[n] = {bytes + kPage * (i + n), static_cast<std::size_t>(size)};
    auto left = vmsplice(writeEnd.Get(), pieces, static_cast<unsigned long>(n), 0);
    if (left < 0) sent.clear();
    while (left > 0) {
      const auto moved = splice(readEnd.Get(), nullptr, fd, nullptr, static_cast<std::size_t>(left), 0);
      if (moved <= 0) {
        sent.clear();
        break;
      }
      left -= moved;
    }
  }
  munmap(pages, kPage * count);
  return sent;
}

// A bulk flow is spliced, and a splice stops once the pipe has a slot for each piece of the
// socket's queue taken, however few bytes that is. Bytes queued behind a splice that stopped so
// go on at once, rather than waiting for more to come.
TEST_F(TcpProxyTest, ABulkFlowQueuedInManySmallPiecesGoesOnWhole) {
  TcpListener backend;
  TcpConnection filler;
  auto client = ConnectWithDialHeldBack(backend, filler);
  ASSERT_TRUE(client.Valid());
  // Queued while the proxy waits for the backend: a whole buffer's worth and more, so that the
  // rest is spliced, then a thousand pieces of eight bytes, more than a pipe has slots for.
  std::string sent(40 * 1024, 'B');
  ASSERT_TRUE(client.SendAll(sent));
  const std::string pieces = SendSeparatePieces(client.Fd(), 1024, 8);
  ASSERT_FALSE(pieces.empty()) << errno;
  sent += pieces;
  auto relayed = LetHeldBackDialThrough(backend);
  ASSERT_TRUE(relayed);
  const auto received = relayed->Receive(kHeader.size() + sent.size(), 3s);
  ASSERT_EQ(received.size(), kHeader.size() + sent.size()) << "bytes were held back";
  EXPECT_TRUE(received == kHeader + sent) << "bytes came out changed";
}

}  // namespace
}  // namespace farlo
