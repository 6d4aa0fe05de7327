#include "farlo/udp/udp_proxy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "farlo/core/asio_address.hpp"
#include "farlo/core/async.hpp"
#include "farlo/udp/datagram_batch.hpp"
#include "farlo/udp/datagram_queue.hpp"
#include "farlo/udp/datagram_send.hpp"
#include "farlo/loop/event_loops.hpp"
#include "farlo/core/resource_shortage.hpp"
#include "platform/line_logger.hpp"
#include "platform/net_error.hpp"
#include "platform/system.hpp"

namespace farlo {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// One client's entry. It belongs to its lane's loop: only that loop touches its socket and timer.
struct UDPProxy::Flow {
  Flow(Lane& owner, asio::io_context& loop, udp::endpoint source, connTrackKey sourceKey)
      : lane(owner), socket(loop), watchdog(loop), client(std::move(source)), key(sourceKey) {}
  Lane& lane;
  udp::socket socket;
  asio::steady_timer watchdog;
  Clock::time_point deadline;  // the entry ends when no reply came before it
  platform::Address localAddr;
  udp::endpoint client;
  connTrackKey key;
  bool retiring = false;  // home has been asked to forget the entry
};

struct UDPProxy::Lane {
  // What may wait for a lane, beside the load it took and is sending; beyond it the home waits
  // for the lane to take its load.
  static constexpr std::size_t kMaxDatagrams = 1024;
  static constexpr std::size_t kMaxBytes = 512 << 10;

  Lane(asio::io_context& context, int listenerCopy)
      : loop(context), replyFd(listenerCopy), queue(kMaxDatagrams, kMaxBytes) {}
  ~Lane() {
    if (replyFd >= 0) ::close(replyFd);
  }
  asio::io_context& loop;
  int replyFd;  // the listener's duplicate; -1 once the proxy is closed
  DatagramQueue<Flow> queue;
  // The lane's own: what it took from the queue, how far it got, and whether it waits for room.
  DatagramQueue<Flow>::Load work;
  std::size_t next = 0;
  bool blocked = false;
};

std::size_t connTrackKeyHash::operator()(const connTrackKey& key) const noexcept {
  std::uint64_t h = key.IPHigh * 0x9E3779B97F4A7C15ULL;
  h ^= key.IPLow + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(key.Port) * 0xC2B2AE3D27D4EB4FULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

connTrackKey newUDPConnTrackKey(const udp::endpoint& source) {
  connTrackKey key;
  key.Port = source.port();
  if (source.address().is_v4()) {
    key.IPLow = source.address().to_v4().to_uint();
    return key;
  }
  auto bytes = source.address().to_v6().to_bytes();
  for (int i = 0; i < 8; ++i) {
    key.IPHigh = (key.IPHigh << 8) | bytes[i];
    key.IPLow = (key.IPLow << 8) | bytes[i + 8];
  }
  return key;
}

bool isClosedError(const std::string& errorText) { return errorText.ends_with(platform::kClosedConnectionText); }

namespace {

// Datagrams the home takes from the listener in one go, and replies a reply task passes on in one
// go, before their loop's other tasks get a turn.
constexpr std::size_t kDatagramsPerTurn = 32;
constexpr std::size_t kRepliesPerTurn = 32;
// Sends (each a run of datagrams for one client) a lane makes in one go.
constexpr std::size_t kSendsPerTurn = 16;

// Receive buffers that carry a burst through while the loop that reads them is busy elsewhere:
// the system's default drops a burst of a few hundred small datagrams. The listener takes every
// client's datagrams; a backend socket only its client's replies. The system caps what is asked
// (on Linux, net.core.rmem_max); a request it refuses leaves its default, which still works.
constexpr int kListenerReceiveBuffer = 4 << 20;
constexpr int kBackendReceiveBuffer = 1 << 20;
// A send buffer takes the largest datagram whole: macOS gives a UDP socket 9216 bytes and refuses
// to send a longer datagram. A larger buffer, as Linux gives, is left as it is.
constexpr int kLeastSendBuffer = 1 << 16;

void MakeRoomForTheLargestDatagram(udp::socket& socket) {
  std::error_code ec;
  udp::socket::send_buffer_size size;
  socket.get_option(size, ec);
  if (!ec && size.value() < kLeastSendBuffer) socket.set_option(udp::socket::send_buffer_size(kLeastSendBuffer), ec);
}

// Replies are received into one batch per loop: a reply task passes them on before it waits
// again, and keeps a copy of its own only when the listener has no room for them.
DatagramBatch& ReplyBatch() {
  thread_local DatagramBatch batch(UDPBufSize, kRepliesPerTurn);
  return batch;
}

// A duplicate of the listener for a lane to send replies by; it is never registered with a loop,
// so datagrams arriving for the home wake no lane.
int DuplicateListener(int fd, std::error_code& ec) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) ec = std::error_code(errno, asio::system_category());
  return copy;
}

std::variant<udp::socket, SocketFailure> OpenListener(asio::io_context& context, const platform::Address& frontend) {
  std::error_code ec;
  udp::socket listener(context);
  bool v4 = IsV4Family(frontend.ip);
  listener.open(v4 ? udp::v4() : udp::v6(), ec);
  if (ec) return SocketFailure{"socket", ec};
  // An IPv6 socket serves IPv6 clients only, whatever its address.
  if (!v4) listener.set_option(asio::ip::v6_only(true), ec);
  if (ec) return SocketFailure{"setsockopt", ec};
  listener.set_option(udp::socket::broadcast(true), ec);
  if (ec) return SocketFailure{"setsockopt", ec};
  auto endpoint = ToUdpEndpoint(frontend);
  if (!endpoint) return SocketFailure{"bind", std::make_error_code(std::errc::invalid_argument)};
  if (platform::IsMulticast(frontend.ip)) {
    // Several listeners may share a multicast port; the socket takes the port's traffic whatever
    // the destination, and joins no group.
    listener.set_option(udp::socket::reuse_address(true), ec);
    if (ec) return SocketFailure{"setsockopt", ec};
    if (int err = platform::SetReusePort(listener.native_handle())) {
      return SocketFailure{"setsockopt", std::error_code(err, asio::system_category())};
    }
    endpoint = udp::endpoint(v4 ? udp::v4() : udp::v6(), endpoint->port());
  }
  listener.bind(*endpoint, ec);
  if (ec) return SocketFailure{"bind", ec};
  listener.set_option(udp::socket::receive_buffer_size(kListenerReceiveBuffer), ec);
  // Replies go out through the listener (and its duplicates, which share its buffers).
  MakeRoomForTheLargestDatagram(listener);
  listener.non_blocking(true, ec);
  return listener;
}

}  // namespace

struct UDPProxy::Private {};

std::variant<std::shared_ptr<UDPProxy>, ProxyError> UDPProxy::New(EventLoops& loops, const platform::Address& frontendAddr,
                                                                  const platform::Address& backendAddr,
                                                                  std::span<const std::uint8_t> header,
                                                                  Clock::duration idleLimit) {
  std::string network = IsV4Family(frontendAddr.ip) ? "udp4" : "udp6";
  const std::size_t homeIndex = loops.NextIndex();
  auto& home = loops.At(homeIndex);
  auto opened = OpenListener(home, frontendAddr);
  if (auto* failure = std::get_if<SocketFailure>(&opened)) {
    return ProxyError{ListenErrorText(network, frontendAddr, *failure)};
  }
  auto& listener = std::get<udp::socket>(opened);
  // Clients are served by every other loop; the home keeps up best when it only receives.
  std::vector<std::unique_ptr<Lane>> lanes;
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    if (i == homeIndex && loops.Size() > 1) continue;
    std::error_code ec;
    const int replyFd = DuplicateListener(listener.native_handle(), ec);
    if (ec) return ProxyError{ListenErrorText(network, frontendAddr, SocketFailure{"dup", ec})};
    lanes.push_back(std::make_unique<Lane>(loops.At(i), replyFd));
  }
  auto bound = FromAsio(listener.local_endpoint());
  return std::make_shared<UDPProxy>(Private{}, home, std::move(listener), bound, backendAddr,
                                    std::vector<std::uint8_t>(header.begin(), header.end()), idleLimit, network,
                                    std::move(lanes));
}

UDPProxy::UDPProxy(Private, asio::io_context& home, udp::socket listener, platform::Address frontendAddr,
                   platform::Address backendAddr, std::vector<std::uint8_t> header, Clock::duration idleLimit,
                   std::string network, std::vector<std::unique_ptr<Lane>> lanes)
    : home_(home),
      listener_(std::move(listener)),
      frontendAddr_(std::move(frontendAddr)),
      backendAddr_(std::move(backendAddr)),
      header_(std::move(header)),
      idleLimit_(idleLimit),
      network_(std::move(network)),
      lanes_(std::move(lanes)),
      roomWait_(home) {
}

UDPProxy::~UDPProxy() = default;

void UDPProxy::Run(std::function<void()> done) {
  Spawn(home_, receiveLoop(shared_from_this(), std::move(done)));
}

void UDPProxy::Close() {
  asio::post(home_, [self = shared_from_this()] {
    std::error_code ignored;
    self->listener_.close(ignored);
    self->roomWait_.cancel();
    // Entries stay until their reply tasks end; each lane closes its backend sockets, then its
    // duplicate of the listener, after every datagram already handed to it.
    for (auto& [key, conn] : self->connTrackTable) conn->lane.queue.PutClose(conn);
    for (auto& lane : self->lanes_) {
      lane->queue.PutClose(nullptr);
      self->publish(*lane);
    }
  });
}

std::variant<std::shared_ptr<UDPProxy::Flow>, UDPProxy::DialFailure> UDPProxy::dialBackend(Lane& lane,
                                                                                         const udp::endpoint& client,
                                                                                         const connTrackKey& key) {
  auto failure = [this](std::string_view call, const std::error_code& ec) {
    return DialFailure{platform::OpErrorText("dial", "udp", nullptr, &backendAddr_, SocketErrorCause(call, ec)), ec};
  };
  auto endpoint = ToUdpDialEndpoint(backendAddr_);
  if (!endpoint) return failure("connect", std::make_error_code(std::errc::invalid_argument));
  // Opened here but registered with the lane's loop, the only one that uses it from now on.
  auto conn = std::make_shared<Flow>(lane, lane.loop, client, key);
  std::error_code ec;
  conn->socket.open(endpoint->protocol(), ec);
  if (ec) return failure("socket", ec);
  // An IPv6 backend socket also reaches IPv4-mapped peers.
  if (endpoint->address().is_v6()) conn->socket.set_option(asio::ip::v6_only(false), ec);
  conn->socket.set_option(udp::socket::broadcast(true), ec);
  conn->socket.set_option(udp::socket::receive_buffer_size(kBackendReceiveBuffer), ec);
  MakeRoomForTheLargestDatagram(conn->socket);
  conn->socket.connect(*endpoint, ec);
  if (ec) return failure("connect", ec);
  conn->socket.non_blocking(true, ec);
  conn->localAddr = FromAsio(conn->socket.local_endpoint(ec));
  return conn;
}

asio::awaitable<void> UDPProxy::receiveLoop(std::shared_ptr<UDPProxy> self, std::function<void()> done) {
  // The header goes out in front of each datagram without being copied, so every slot takes a
  // whole datagram. One batch of slots serves the proxy's life.
  const std::size_t length = self->header_.size();
  DatagramBatch batch(UDPBufSize, kDatagramsPerTurn);

  for (;;) {
    std::error_code ec;
    const std::size_t count = batch.Receive(self->listener_.native_handle(), ec);
    if (ec == asio::error::would_block) {
      std::tie(ec) = co_await self->listener_.async_wait(udp::socket::wait_read, use_nothrow_awaitable);
      if (!ec) continue;
    }
    if (ec) {
      auto text = platform::OpErrorText("read", self->network_, &self->frontendAddr_, nullptr,
                                        SocketErrorCause("recvfrom", ec));
      if (!isClosedError(text)) {
        platform::Log("Stopping proxy on udp/" + platform::AddressString(self->frontendAddr_) + " for udp/" +
                      platform::AddressString(self->backendAddr_) + " (" + text + ")");
      }
      break;
    }

    bool closed = false;
    for (std::size_t i = 0; i < count && !closed; ++i) {
      if (!batch.Whole(i)) {
        self->refuseCut();
        continue;
      }
      for (;;) {
        auto conn = self->flowFor(batch.Source(i));
        // With neither header nor payload there is nothing to send; the entry is kept all the same.
        if (!conn || length + batch.Length(i) == 0) break;
        if (conn->lane.queue.Put(conn, batch.Data(i), batch.Length(i))) break;
        // The entry may end while the home waits, and is looked up again after.
        if (!co_await self->awaitRoom(conn->lane)) {
          closed = true;
          break;
        }
      }
    }
    if (closed) break;
    for (auto& lane : self->lanes_) self->publish(*lane);
    // The home's other tasks get their turn before the next batch; a batch that did not fill
    // means the listener is empty, and the next receive would only say so. A failed wait is
    // reported by that receive.
    if (count < batch.Slots()) {
      co_await self->listener_.async_wait(udp::socket::wait_read, use_nothrow_awaitable);
    } else {
      co_await asio::post(self->home_, use_nothrow_awaitable);
    }
  }
  done();
}

void UDPProxy::refuseCut() {
  // Only the start of a datagram longer than any UDP payload was kept; a part is never forwarded
  // as if it were the whole.
  platform::Log("Can't Write a datagram to udp/" + platform::AddressString(backendAddr_) + ": " +
                platform::OpErrorText("read", network_, &frontendAddr_, nullptr,
                                      SocketErrorCause("recvmsg", std::make_error_code(std::errc::message_size))) +
                "\n");
}

std::shared_ptr<UDPProxy::Flow> UDPProxy::flowFor(const udp::endpoint& source) {
  const auto fromKey = newUDPConnTrackKey(source);
  if (auto found = connTrackTable.find(fromKey); found != connTrackTable.end()) return found->second;
  Lane& lane = laneFor(fromKey);
  auto dialled = dialBackend(lane, source, fromKey);
  if (auto* failure = std::get_if<DialFailure>(&dialled)) {
    // While descriptors or memory are short, one line a second says so for every client.
    if (!IsResourceShortage(failure->ec) || shortageLog_.Allow()) {
      platform::Log("Can't proxy a datagram to udp/" + platform::AddressString(backendAddr_) + ": " + failure->text +
                    "\n");
    }
    return nullptr;
  }
  auto conn = std::get<std::shared_ptr<Flow>>(std::move(dialled));
  forgotten_.erase(fromKey);
  connTrackTable.emplace(fromKey, conn);
  Spawn(lane.loop, replyLoop(shared_from_this(), conn));
  return conn;
}

UDPProxy::Lane& UDPProxy::laneFor(const connTrackKey& key) {
  // Another lane would send the new entry's datagrams alongside those of the old one that its lane
  // has yet to send, and the client's datagrams would reach the backend out of order. Whatever a
  // lane holds holds the entry too, so once the entry is gone, so are its datagrams.
  if (auto old = forgotten_.find(key); old != forgotten_.end() && !old->second.entry.expired()) {
    return *old->second.lane;
  }
  return *lanes_[nextLane_++ % lanes_.size()];
}

asio::awaitable<bool> UDPProxy::awaitRoom(Lane& lane) {
  // The home stops receiving until the full lane has taken its load, so that what follows waits
  // in the listener's buffer, which holds far more, rather than being dropped here.
  for (auto& each : lanes_) publish(*each);
  if (lane.queue.AskForRoom()) {
    roomWait_.expires_at(Clock::time_point::max());
    co_await roomWait_.async_wait(use_nothrow_awaitable);
  }
  co_return listener_.is_open();
}

void UDPProxy::publish(Lane& lane) {
  if (lane.queue.Publish()) asio::post(lane.loop, [self = shared_from_this(), &lane] { self->drain(lane); });
}

void UDPProxy::drain(Lane& lane) {
  // A lane waiting for room on a backend socket goes on by itself once there is room.
  if (lane.blocked) return;
  for (std::size_t turn = 0;; ++turn) {
    if (lane.next == lane.work.items.size()) {
      lane.next = 0;
      bool homeWaits = false;
      const bool taken = lane.queue.Take(lane.work, homeWaits);
      if (homeWaits) asio::post(home_, [self = shared_from_this()] { self->roomWait_.cancel(); });
      if (!taken) return;
    }
    // However fast the home hands datagrams on, the loop's reply tasks and other work get their
    // turn; the queue still counts the lane as awake, so nobody else posts it meanwhile.
    if (turn == kSendsPerTurn) {
      asio::post(lane.loop, [self = shared_from_this(), &lane] { self->drain(lane); });
      return;
    }
    const auto& item = lane.work.items[lane.next];
    if (item.close) {
      std::error_code ignored;
      if (item.target) {
        item.target->socket.close(ignored);
        item.target->watchdog.cancel();
      } else if (lane.replyFd >= 0) {
        ::close(lane.replyFd);
        lane.replyFd = -1;
      }
      ++lane.next;
      continue;
    }
    // A run of datagrams for one backend socket goes out in one call.
    std::size_t end = lane.next + 1;
    while (end < lane.work.items.size() && !lane.work.items[end].close &&
           lane.work.items[end].target == item.target) {
      ++end;
    }
    if (!sendRun(lane, lane.next, end)) {
      lane.blocked = true;
      item.target->socket.async_wait(udp::socket::wait_write, [self = shared_from_this(), &lane](std::error_code) {
        lane.blocked = false;
        self->drain(lane);
      });
      return;
    }
  }
}

bool UDPProxy::sendRun(Lane& lane, std::size_t& next, std::size_t end) {
  constexpr std::size_t kPerCall = 64;
  Flow& conn = *lane.work.items[next].target;
  while (next < end) {
    OutgoingDatagram datagrams[kPerCall];
    const std::size_t count = std::min(kPerCall, end - next);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& item = lane.work.items[next + i];
      datagrams[i] = OutgoingDatagram{header_, {lane.work.Data(item), item.length}};
    }
    std::error_code ec;
    next += SendDatagrams(conn.socket.native_handle(), {datagrams, count}, nullptr, 0, ec);
    if (ec == asio::error::would_block) return false;
    if (ec) {
      // This datagram is given up; the entry stays.
      platform::Log("Can't Write a datagram to udp/" + platform::AddressString(backendAddr_) + ": " +
                    platform::OpErrorText("write", "udp", &conn.localAddr, &backendAddr_,
                                          SocketErrorCause("write", ec)) +
                    "\n");
      ++next;
    }
  }
  return true;
}

void UDPProxy::retire(const std::shared_ptr<Flow>& proxyConn) {
  if (std::exchange(proxyConn->retiring, true)) return;
  asio::post(home_, [self = shared_from_this(), proxyConn] { self->forget(proxyConn); });
}

void UDPProxy::forget(const std::shared_ptr<Flow>& proxyConn) {
  // The next datagram from this client opens a new entry; the lane closes the old socket after
  // every datagram already handed to it.
  if (auto found = connTrackTable.find(proxyConn->key); found != connTrackTable.end() && found->second == proxyConn) {
    connTrackTable.erase(found);
    if (forgotten_.size() >= sweepForgottenAt_) {
      std::erase_if(forgotten_, [](const auto& forgotten) { return forgotten.second.entry.expired(); });
      sweepForgottenAt_ = std::max<std::size_t>(64, 2 * forgotten_.size());
    }
    forgotten_[proxyConn->key] = Forgotten{&proxyConn->lane, proxyConn};
  }
  proxyConn->lane.queue.PutClose(proxyConn);
  publish(proxyConn->lane);
}

asio::awaitable<void> UDPProxy::replyLoop(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> proxyConn) {
  proxyConn->deadline = Clock::now() + self->idleLimit_;
  Spawn(proxyConn->lane.loop, watchdog(self, proxyConn));

  for (bool drained = true;;) {
    if (drained) {
      auto [ec] = co_await proxyConn->socket.async_wait(udp::socket::wait_read, use_nothrow_awaitable);
      if (ec) break;
    } else {
      co_await asio::post(proxyConn->lane.loop, use_nothrow_awaitable);
    }
    std::error_code ec;
    const std::size_t count = ReplyBatch().Receive(proxyConn->socket.native_handle(), ec);
    // Port unreachable from the backend's host is reported on a receive; it is skipped, and the
    // deadline already set stays.
    if (ec == asio::error::connection_refused) {
      drained = false;
      continue;
    }
    if (ec == asio::error::would_block) {
      drained = true;
      continue;
    }
    if (ec) break;
    drained = count < ReplyBatch().Slots();
    proxyConn->deadline = Clock::now() + self->idleLimit_;
    if (!co_await passOnReplies(proxyConn, count)) break;
  }
  // However the task ends, the home forgets the entry and the lane closes its socket.
  self->retire(proxyConn);
}

asio::awaitable<bool> UDPProxy::passOnReplies(std::shared_ptr<Flow> proxyConn, std::size_t count) {
  // An empty reply renews the entry but is not passed on, nor is one that could not be taken whole.
  std::array<OutgoingDatagram, kRepliesPerTurn> batched;
  std::size_t waiting = 0;
  const DatagramBatch& batch = ReplyBatch();
  for (std::size_t i = 0; i < count; ++i) {
    if (batch.Length(i) > 0 && batch.Whole(i)) batched[waiting++] = OutgoingDatagram{{}, {batch.Data(i), batch.Length(i)}};
  }
  const std::span replies(batched.data(), waiting);
  std::vector<std::uint8_t> kept;  // the replies still to send, once the task has to wait
  Lane& lane = proxyConn->lane;
  auto wait = std::chrono::milliseconds(1);
  for (std::size_t sent = 0;;) {
    if (lane.replyFd < 0) co_return false;
    std::error_code ec;
    sent += SendDatagrams(lane.replyFd, replies.subspan(sent), proxyConn->client.data(),
                          static_cast<socklen_t>(proxyConn->client.size()), ec);
    if (!ec) co_return true;
    if (ec != asio::error::would_block) co_return false;
    // The duplicate is never registered with the loop, so room is waited for with a timer; the
    // batch is the loop's and is refilled meanwhile, so the rest moves into a copy of its own.
    if (kept.empty()) {
      std::size_t total = 0;
      for (std::size_t i = sent; i < replies.size(); ++i) total += replies[i].body.size();
      kept.reserve(total);
      for (std::size_t i = sent; i < replies.size(); ++i) {
        const std::size_t at = kept.size();
        kept.insert(kept.end(), replies[i].body.begin(), replies[i].body.end());
        replies[i].body = {kept.data() + at, replies[i].body.size()};
      }
    }
    asio::steady_timer pause(lane.loop, wait);
    co_await pause.async_wait(use_nothrow_awaitable);
    wait = std::min(wait * 2, std::chrono::milliseconds(64));
  }
}

asio::awaitable<void> UDPProxy::watchdog(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> proxyConn) {
  // Sleeps until the deadline; a reply that came meanwhile has moved it, so sleep again.
  while (proxyConn->socket.is_open()) {
    proxyConn->watchdog.expires_at(proxyConn->deadline);
    co_await proxyConn->watchdog.async_wait(use_nothrow_awaitable);
    if (proxyConn->socket.is_open() && Clock::now() >= proxyConn->deadline) {
      self->retire(proxyConn);
      break;
    }
  }
}

}  // namespace farlo
