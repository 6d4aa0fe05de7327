#include "farlo/udp/udp_proxy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <unordered_map>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "farlo/core/asio_address.hpp"
#include "farlo/core/async.hpp"
#include "farlo/loop/event_loops.hpp"
#include "farlo/udp/datagram_batch.hpp"
#include "platform/line_logger.hpp"
#include "platform/net_error.hpp"
#include "platform/system.hpp"

namespace farlo {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A socket that clients send to and everything that serves its clients, on the socket's loop: a
// listener of the endpoint, or a socket of one client's own, connected to it.
struct UDPProxy::Shard : std::enable_shared_from_this<Shard> {
  Shard(asio::io_context& context, udp::socket socket)
      : loop(context), listener(std::move(socket)), pause(context), wake(context), silence(context) {}
  bool IsClientSocket() const { return listenerShard != nullptr; }

  asio::io_context& loop;
  udp::socket listener;
  std::unordered_map<connTrackKey, std::shared_ptr<Entry>, connTrackKeyHash> connTrackTable;  // the loop is its lock
  asio::steady_timer pause;  // what the receive task waits on while the system is short of buffers

  // A listener's clients that have sockets of their own, and those of them not yet read: datagrams
  // the listener received before such a socket was connected must go on first.
  std::unordered_map<connTrackKey, std::shared_ptr<Shard>, connTrackKeyHash> clientSockets;
  std::vector<std::shared_ptr<Shard>> takingOver;
  udp::endpoint address;         // the listener's, which is the endpoint's
  std::size_t loopIndex = 0;     // the listener's loop, among the loops
  std::size_t clientsPlaced = 0;  // client sockets made so far, each on the next loop in turn

  // A client's own socket: the listener's shard that made it, its client, and the datagrams that
  // listener passed on, which go before anything read from the socket.
  Shard* listenerShard = nullptr;
  udp::endpoint client;
  std::vector<std::vector<std::uint8_t>> handedOver;
  bool mayRead = false;          // the listener holds nothing of the client any more
  asio::steady_timer wake;       // what the receive task waits on until then
  asio::steady_timer silence;    // what the silence watch sleeps on
  Clock::time_point lastHeard;   // when the client last sent
  std::atomic<bool> ended{false};  // read on the listener's loop: the socket is closed
};

// One client's entry: its backend socket, and when it ends unless a reply comes first.
struct UDPProxy::Entry {
  Entry(std::shared_ptr<Shard> owner, udp::endpoint source, connTrackKey sourceKey)
      : shard(std::move(owner)),
        socket(shard->loop),
        watchdog(shard->loop),
        client(std::move(source)),
        key(sourceKey) {}
  std::shared_ptr<Shard> shard;  // the shard the client sends to, whose table holds the entry
  udp::socket socket;
  asio::steady_timer watchdog;
  Clock::time_point deadline;
  platform::Address localAddr;
  udp::endpoint client;
  connTrackKey key;
};

// A datagram received from a client, whole, and still to be sent on.
struct UDPProxy::Received {
  std::span<const std::uint8_t> body;
  udp::endpoint source;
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

// Datagrams a task takes from its socket in one go before the loop's other tasks get a turn: the
// receive loop from the listener, a reply task from its backend socket.
constexpr std::size_t kDatagramsPerTurn = 32;

// How long a send that found the system short of buffers waits before it tries again: from the
// least, doubled on each try up to the most. macOS reports a full send queue of a UDP socket so.
constexpr auto kLeastShortageWait = std::chrono::milliseconds(1);
constexpr auto kMostShortageWait = std::chrono::milliseconds(64);

// Receive buffers that carry a burst through while the loop that reads them is busy elsewhere:
// the system's default holds no more than a few hundred small datagrams. The listener takes
// every client's datagrams; a backend socket only its client's replies. The system caps what is
// asked (on Linux, net.core.rmem_max); a request it refuses leaves its default, which still works.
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

// Every client's own socket, of every endpoint, costs a descriptor beside its backend socket. They
// take at most a quarter of what the process may open, and none while descriptors are short:
// from a refused socket on for as long as an entry lives, so that each client still needs but one.
std::atomic<long> clientSocketsOpen{0};
std::atomic<Clock::rep> descriptorsShortAt{0};

void NoteShortage(const std::error_code& ec) {
  if (IsResourceShortage(ec)) descriptorsShortAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool MayOpenClientSocket() {
  const Clock::rep shortAt = descriptorsShortAt.load(std::memory_order_relaxed);
  if (shortAt != 0 && Clock::now() - Clock::time_point(Clock::duration(shortAt)) < UDPConnTrackTimeout) return false;
  return clientSocketsOpen.load(std::memory_order_relaxed) < platform::OpenFileSoftLimit() / 4;
}

// The batches of a loop, shared by all its endpoints and made on first use, so that an endpoint
// costs no buffer of its own until it has to wait with datagrams in hand. A task uses one only
// between a receive and the next wait; whatever it still holds when it must wait, it copies.
DatagramBatch& ReceiveBatch() {
  thread_local DatagramBatch batch(UDPBufSize, kDatagramsPerTurn);
  return batch;
}
DatagramBatch& ReplyBatch() {
  thread_local DatagramBatch batch(UDPBufSize, kDatagramsPerTurn);
  return batch;
}

bool IsShortOfBuffers(const std::error_code& ec) { return ec == std::errc::no_buffer_space; }

// Whether a datagram (or a report of the network's about an earlier one) waits on `socket`.
bool SomethingWaits(udp::socket& socket) {
  std::uint8_t byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether a client's own socket is kept by more than its client's silence: by an entry, or by a
// datagram not yet read.
bool ClientSocketInUse(UDPProxy::Shard& own) { return !own.connTrackTable.empty() || SomethingWaits(own.listener); }

// Moves the bodies of `datagrams` into `kept`, so they outlive the loop's batch.
template <typename Datagram>
void Keep(std::span<Datagram> datagrams, std::vector<std::uint8_t>& kept) {
  std::size_t total = 0;
  for (const auto& datagram : datagrams) total += datagram.body.size();
  kept.reserve(total);
  for (auto& datagram : datagrams) {
    const std::size_t at = kept.size();
    kept.insert(kept.end(), datagram.body.begin(), datagram.body.end());
    datagram.body = {kept.data() + at, datagram.body.size()};
  }
}

// A listener of its own on `frontend`, or (`groupMember`) one of a group that shares the address.
std::variant<udp::socket, SocketFailure> OpenListener(asio::io_context& context, const platform::Address& frontend,
                                                      bool groupMember = false) {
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
  } else if (groupMember) {
    if (int err = platform::SetReusePort(listener.native_handle())) {
      return SocketFailure{"setsockopt", std::error_code(err, asio::system_category())};
    }
  }
  listener.bind(*endpoint, ec);
  if (ec) return SocketFailure{"bind", ec};
  listener.set_option(udp::socket::receive_buffer_size(kListenerReceiveBuffer), ec);
  // Replies go out through the listener.
  MakeRoomForTheLargestDatagram(listener);
  listener.non_blocking(true, ec);
  return listener;
}

}  // namespace

#if defined(FARLO_LINUX_FAST_PATHS)
// A group spreads an endpoint here; an endpoint of one listener means descriptors are short.
constexpr bool kClientSocketsSpread = false;

// How many loops a new endpoint is spread over. A group holds one descriptor per loop for the
// endpoint's whole life, and thousands of endpoints, with a backend socket per client, must still
// fit under the process's limit: an endpoint gets a socket per loop only while the descriptors
// in use, the group's included, stay below a quarter of the limit, and one socket past that. The
// system hands out the lowest free descriptor, so the number of the one just opened tells how many
// are in use.
std::size_t GroupSize(std::size_t loops, int newestDescriptor) {
  const long limit = platform::OpenFileSoftLimit();
  if (loops < 2 || newestDescriptor < 0) return 1;
  return static_cast<long>(loops) + newestDescriptor < limit / 4 ? loops : 1;
}
#else
constexpr bool kClientSocketsSpread = true;
#endif

// The listeners of an endpoint, the first on the loop `first`, the rest each on the next loop.
// Where the system lets a group of sockets share one address, it gives each client's datagrams to
// one socket of the group by a hash of the client's address. A group must not share its address
// with anything else, yet a socket that joins a group binds wherever another group of this user
// holds the address: so the address is first bound by a socket of its own (the probe), which
// fails as any taken address does. The probe then lets the group in and goes once the first
// member holds the address, which is never free in between. What is left is the instant between
// the probe admitting the group and its close: a group member of another process of this user
// binding the same address then would go unnoticed, and a datagram the system gives the probe
// then, before the endpoint is announced, is lost with it.
std::variant<std::vector<udp::socket>, SocketFailure> OpenListeners(EventLoops& loops, std::size_t first,
                                                                    const platform::Address& frontend) {
  auto opened = OpenListener(loops.At(first), frontend);
  if (auto* failure = std::get_if<SocketFailure>(&opened)) return *failure;
  std::vector<udp::socket> listeners;
  listeners.push_back(std::move(std::get<udp::socket>(opened)));
#if defined(FARLO_LINUX_FAST_PATHS)
  udp::socket& probe = listeners.front();
  const std::size_t size = GroupSize(loops.Size(), probe.native_handle());
  if (size == 1 || platform::IsMulticast(frontend.ip)) return listeners;
  // Binding the port the probe got makes the group share an address chosen by the system too.
  std::error_code ec;
  platform::Address bound = FromAsio(probe.local_endpoint(ec));
  if (ec || platform::SetReusePort(probe.native_handle()) != 0) return listeners;
  auto member = OpenListener(loops.At(first), bound, true);
  if (!std::holds_alternative<udp::socket>(member)) {
    // The probe, alone, serves the endpoint; a group may no longer join it.
    if (platform::SetReusePort(probe.native_handle(), false) != 0) return std::get<SocketFailure>(member);
    return listeners;
  }
  probe.close(ec);
  listeners.front() = std::move(std::get<udp::socket>(member));
  // A member that cannot be had (descriptors short) leaves the group smaller; its clients go to
  // the others.
  for (std::size_t i = 1; i < size; ++i) {
    auto next = OpenListener(loops.At(first + i), bound, true);
    if (auto* socket = std::get_if<udp::socket>(&next)) listeners.push_back(std::move(*socket));
  }
#endif
  return listeners;
}

struct UDPProxy::Private {};

std::variant<std::shared_ptr<UDPProxy>, ProxyError> UDPProxy::New(EventLoops& loops, const platform::Address& frontendAddr,
                                                                  const platform::Address& backendAddr,
                                                                  std::span<const std::uint8_t> header,
                                                                  UDPProxyOptions options) {
  std::string network = IsV4Family(frontendAddr.ip) ? "udp4" : "udp6";
  try {
    const std::size_t first = loops.NextIndex();
    auto opened = OpenListeners(loops, first, frontendAddr);
    if (auto* failure = std::get_if<SocketFailure>(&opened)) {
      return ProxyError{ListenErrorText(network, frontendAddr, *failure)};
    }
    auto& listeners = std::get<std::vector<udp::socket>>(opened);
    const udp::endpoint address = listeners.front().local_endpoint();
    std::vector<std::shared_ptr<Shard>> shards;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      shards.push_back(std::make_shared<Shard>(loops.At(first + i), std::move(listeners[i])));
      shards.back()->address = address;
      shards.back()->loopIndex = first + i;
    }
    // One listener on one loop would serve every client there: its clients get sockets of their
    // own, spread over the loops. That needs an address of its own for the listener: a multicast
    // port is shared with others, and on every address a socket of a client's own would tie with
    // the listener before it is connected.
    const bool clientSockets = kClientSocketsSpread && shards.size() == 1 && loops.Size() > 1 &&
                               !address.address().is_unspecified() && !address.address().is_multicast();
    return std::make_shared<UDPProxy>(Private{}, loops, std::move(shards), clientSockets, FromAsio(address),
                                      backendAddr,
                                      std::vector<std::uint8_t>(header.begin(), header.end()), options, network);
  } catch (const std::bad_alloc&) {
    return ProxyError{ListenErrorText(network, frontendAddr,
                                      SocketFailure{"socket", std::make_error_code(std::errc::not_enough_memory)})};
  }
}

UDPProxy::UDPProxy(Private, EventLoops& loops, std::vector<std::shared_ptr<Shard>> shards, bool clientSockets,
                   platform::Address frontendAddr, platform::Address backendAddr, std::vector<std::uint8_t> header,
                   UDPProxyOptions options, std::string network)
    : loops_(loops),
      shards_(std::move(shards)),
      clientSockets_(clientSockets),
      frontendAddr_(std::move(frontendAddr)),
      backendAddr_(std::move(backendAddr)),
      header_(std::move(header)),
      options_(options),
      network_(std::move(network)) {}

UDPProxy::~UDPProxy() = default;

void UDPProxy::Run(std::function<void()> done) {
  done_ = std::move(done);
  running_ = shards_.size();
  for (auto& shard : shards_) Spawn(shard->loop, receiveLoop(shared_from_this(), shard));
}

void UDPProxy::Close() {
  // Each shard's sockets are closed on its own loop, the only thread that uses them.
  for (auto& shard : shards_) {
    asio::post(shard->loop, [self = shared_from_this(), shard] { self->closeShard(*shard); });
  }
}

void UDPProxy::closeShard(Shard& shard) {
  std::error_code ignored;
  if (shard.IsClientSocket() && shard.listener.is_open()) clientSocketsOpen.fetch_sub(1, std::memory_order_relaxed);
  shard.listener.close(ignored);
  shard.pause.cancel();
  shard.wake.cancel();
  shard.silence.cancel();
  // Entries stay until their reply tasks end on their closed sockets.
  for (auto& [key, entry] : shard.connTrackTable) {
    entry->socket.close(ignored);
    entry->watchdog.cancel();
  }
  for (const auto& client : shard.clientSockets) {
    asio::post(client.second->loop, [self = shared_from_this(), own = client.second] { self->closeShard(*own); });
  }
  shard.clientSockets.clear();
  shard.takingOver.clear();
}

asio::awaitable<void> UDPProxy::receiveLoop(std::shared_ptr<UDPProxy> self, std::shared_ptr<Shard> shard) {
  std::array<Received, kDatagramsPerTurn> received;
  for (;;) {
    if (shard->IsClientSocket() && (!shard->mayRead || !shard->handedOver.empty())) {
      if (!co_await self->sendHandedOver(*shard)) break;
    }
    if (!shard->listener.is_open()) break;
    // Client sockets connected before this receive may be read once it finds the listener empty.
    const std::size_t connectedBefore = shard->takingOver.size();
    DatagramBatch& batch = ReceiveBatch();
    std::error_code ec;
    const std::size_t count = batch.Receive(shard->listener.native_handle(), ec);
    if (ec == asio::error::would_block) {
      self->letTakeOver(*shard, connectedBefore);
      std::tie(ec) = co_await shard->listener.async_wait(udp::socket::wait_read, use_nothrow_awaitable);
      // A client's socket is woken so when the listener passed it more of its client's datagrams.
      if (!ec || (ec == asio::error::operation_aborted && shard->listener.is_open())) continue;
    }
    if (ec && shard->IsClientSocket()) {
      if (!shard->listener.is_open()) break;
      // A socket connected to its client reports what the network said of replies sent to it
      // (port or host unreachable); the error is taken by this receive. Anything else ends the
      // socket, and the client's datagrams go to the listener again.
      if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
          ec == asio::error::network_unreachable) {
        continue;
      }
      self->endClientSocket(shard);
      break;
    }
    if (ec) {
      auto text = platform::OpErrorText("read", self->network_, &self->frontendAddr_, nullptr,
                                        SocketErrorCause("recvfrom", ec));
      if (!isClosedError(text)) {
        platform::Log("Stopping proxy on udp/" + platform::AddressString(self->frontendAddr_) + " for udp/" +
                      platform::AddressString(self->backendAddr_) + " (" + text + ")");
        // The endpoint stops as a whole: a shard left unread would hold its clients' datagrams.
        self->Close();
      }
      break;
    }
    if (shard->IsClientSocket()) shard->lastHeard = Clock::now();

    std::size_t whole = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Until it was connected, a client's socket took what came to its port on an address that
      // nothing else holds; that is no client's datagram, and its reply would reach the wrong one.
      if (shard->IsClientSocket() && batch.Source(i) != shard->client) continue;
      if (batch.Whole(i)) {
        // Each client's datagrams are put together, in the order they came, so that they leave
        // in one send however the clients' datagrams were mixed.
        std::size_t at = whole;
        while (at > 0 && received[at - 1].source != batch.Source(i)) --at;
        if (at == 0) at = whole;
        std::move_backward(received.begin() + at, received.begin() + whole, received.begin() + whole + 1);
        received[at] = Received{{batch.Data(i), batch.Length(i)}, batch.Source(i)};
        ++whole;
      } else {
        // Only the start of a datagram longer than any UDP payload was kept; a part is never
        // forwarded as if it were the whole.
        self->logWriteFailure(platform::OpErrorText(
            "read", self->network_, &self->frontendAddr_, nullptr,
            SocketErrorCause("recvmsg", std::make_error_code(std::errc::message_size))));
      }
    }
    if (!co_await self->forward(*shard, {received.data(), whole})) break;
    // The loop's other tasks get their turn before the next batch; a batch that did not fill
    // means the listener is empty, and the next receive would only say so, unless a client
    // socket was connected meanwhile: that receive lets it be read. A failed wait is reported
    // by the next receive.
    if (count < batch.Slots()) {
      self->letTakeOver(*shard, connectedBefore);
      if (!shard->takingOver.empty()) continue;
      co_await shard->listener.async_wait(udp::socket::wait_read, use_nothrow_awaitable);
    } else {
      co_await asio::post(shard->loop, use_nothrow_awaitable);
    }
  }
  self->shardStopped();
}

asio::awaitable<bool> UDPProxy::sendHandedOver(Shard& own) {
  std::array<Received, kDatagramsPerTurn> received;
  for (;;) {
    if (!own.listener.is_open()) co_return false;
    if (own.handedOver.empty()) {
      if (own.mayRead) co_return true;
      own.wake.expires_at(Clock::time_point::max());
      co_await own.wake.async_wait(use_nothrow_awaitable);
      continue;
    }
    // What is handed over meanwhile gathers anew.
    auto datagrams = std::move(own.handedOver);
    own.handedOver.clear();
    for (std::size_t next = 0; next < datagrams.size();) {
      std::size_t count = 0;
      for (; count < received.size() && next < datagrams.size(); ++count, ++next) {
        received[count] = Received{datagrams[next], own.client};
      }
      if (!co_await forward(own, {received.data(), count})) co_return false;
    }
  }
}

void UDPProxy::shardStopped() {
  if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_();
}

asio::awaitable<bool> UDPProxy::forward(Shard& shard, std::span<Received> received) {
  std::vector<std::uint8_t> kept;  // the datagrams still to send, once the loop has to wait
  auto shortageWait = kLeastShortageWait;
  for (std::size_t next = 0; next < received.size();) {
    const udp::endpoint& source = received[next].source;
    std::size_t end = next + 1;
    while (end < received.size() && received[end].source == source) ++end;
    const auto key = newUDPConnTrackKey(source);
    if (clientSockets_ && !shard.IsClientSocket()) {
      if (auto own = clientSocketFor(shard, source, key)) {
        handOver(own, received.subspan(next, end - next));
        next = end;
        continue;
      }
    }
    auto entry = entryFor(shard, source, key);
    if (!entry) {
      ++next;
      continue;
    }
    std::error_code ec;
    next = sendRun(*entry, received.subspan(next, end - next), ec) + next;
    if (!ec) {
      shortageWait = kLeastShortageWait;
      continue;
    }
    auto giveUp = [&](const std::error_code& why) {
      logWriteFailure(platform::OpErrorText("write", "udp", &entry->localAddr, &backendAddr_,
                                            SocketErrorCause("write", why)));
    };
    const bool full = ec == asio::error::would_block;
    if (!full && !IsShortOfBuffers(ec)) {
      // This datagram is given up; the entry stays.
      giveUp(ec);
      ++next;
      continue;
    }
    // The loop's batch serves its other endpoints meanwhile: what is left moves into a copy of its
    // own, made once. Memory too short even for that costs those datagrams, as a failed send would.
    if (kept.empty()) {
      try {
        Keep(received.subspan(next), kept);
      } catch (const std::bad_alloc&) {
        giveUp(std::make_error_code(std::errc::not_enough_memory));
        co_return true;
      }
    }
    if (full) {
      co_await entry->socket.async_wait(udp::socket::wait_write, use_nothrow_awaitable);
    } else {
      logShortage("udp", entry->localAddr, backendAddr_, ec);
      shard.pause.expires_after(shortageWait);
      co_await shard.pause.async_wait(use_nothrow_awaitable);
      shortageWait = std::min(shortageWait * 2, kMostShortageWait);
    }
    // The entry may have ended meanwhile; the next datagram finds or opens the client's entry anew.
    if (!shard.listener.is_open()) co_return false;
  }
  co_return shard.listener.is_open();
}

std::size_t UDPProxy::sendRun(Entry& entry, std::span<const Received> run, std::error_code& ec) {
  // With neither header nor payload there is nothing to send; the entry is kept all the same.
  std::array<OutgoingDatagram, kDatagramsPerTurn> datagrams;
  std::array<std::size_t, kDatagramsPerTurn> from;
  std::size_t count = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (header_.empty() && run[i].body.empty()) continue;
    datagrams[count] = OutgoingDatagram{header_, run[i].body};
    from[count++] = i;
  }
  const std::size_t sent = options_.send(entry.socket.native_handle(), {datagrams.data(), count}, nullptr, 0, ec);
  return ec ? from[sent] : run.size();
}

std::shared_ptr<UDPProxy::Entry> UDPProxy::entryFor(Shard& shard, const udp::endpoint& source,
                                                    const connTrackKey& key) {
  auto& connTrackTable = shard.connTrackTable;
  if (auto found = connTrackTable.find(key); found != connTrackTable.end()) {
    // An entry whose socket was closed at its deadline is on its way out; the client gets a new one.
    if (found->second->socket.is_open()) return found->second;
    connTrackTable.erase(found);
  }
  auto entry = openEntry(shard, source, key);
  if (entry) connTrackTable.emplace(key, entry);
  return entry;
}

std::shared_ptr<UDPProxy::Entry> UDPProxy::openEntry(Shard& shard, const udp::endpoint& source,
                                                     const connTrackKey& key) {
  auto endpoint = ToUdpDialEndpoint(backendAddr_);
  if (!endpoint) {
    logDialFailure("connect", std::make_error_code(std::errc::invalid_argument));
    return nullptr;
  }
  std::shared_ptr<Entry> entry;
  try {
    entry = std::make_shared<Entry>(shard.shared_from_this(), source, key);
    std::error_code ec;
    entry->socket.open(endpoint->protocol(), ec);
    if (ec) {
      NoteShortage(ec);
      logDialFailure("socket", ec);
      return nullptr;
    }
    // An IPv6 backend socket also reaches IPv4-mapped peers.
    if (endpoint->address().is_v6()) entry->socket.set_option(asio::ip::v6_only(false), ec);
    entry->socket.set_option(udp::socket::broadcast(true), ec);
    entry->socket.set_option(udp::socket::receive_buffer_size(kBackendReceiveBuffer), ec);
    MakeRoomForTheLargestDatagram(entry->socket);
    entry->socket.connect(*endpoint, ec);
    if (ec) {
      logDialFailure("connect", ec);
      return nullptr;
    }
    entry->socket.non_blocking(true, ec);
    entry->localAddr = FromAsio(entry->socket.local_endpoint(ec));
    entry->deadline = Clock::now() + options_.idleLimit;
    Spawn(shard.loop, replyLoop(shared_from_this(), entry));
    Spawn(shard.loop, watchdog(shared_from_this(), entry));
    return entry;
  } catch (const std::bad_alloc&) {
    // A reply task already started ends on the closed socket.
    std::error_code ignored;
    if (entry) entry->socket.close(ignored);
    logDialFailure("socket", std::make_error_code(std::errc::not_enough_memory));
    return nullptr;
  }
}

std::shared_ptr<UDPProxy::Shard> UDPProxy::clientSocketFor(Shard& listener, const udp::endpoint& source,
                                                           const connTrackKey& key) {
  // A client the listener serves keeps to it while its entry lives, so its datagrams stay in turn.
  if (auto found = listener.connTrackTable.find(key);
      found != listener.connTrackTable.end() && found->second->socket.is_open()) {
    return nullptr;
  }
  if (auto found = listener.clientSockets.find(key); found != listener.clientSockets.end()) {
    if (!found->second->ended.load(std::memory_order_acquire)) return found->second;
    listener.clientSockets.erase(found);
  }
  std::shared_ptr<Shard> own;
  try {
    own = openClientSocket(listener, source);
    if (own) {
      listener.clientSockets.emplace(key, own);
      listener.takingOver.push_back(own);
    }
  } catch (const std::bad_alloc&) {
    // A socket already open is closed on its loop, and its client is served by the listener.
    if (own) asio::post(own->loop, [self = shared_from_this(), own] { self->endClientSocket(own); });
    return nullptr;
  }
  return own;
}

std::shared_ptr<UDPProxy::Shard> UDPProxy::openClientSocket(Shard& listener, const udp::endpoint& source) {
  if (!MayOpenClientSocket()) return nullptr;
  const udp::endpoint& bound = listener.address;
  std::error_code ec;
  // Every loop that serves a client wakes for its datagrams, which at a modest rate costs more
  // than the datagrams: the clients are spread over half the loops, from the listener's on, which
  // carry a full load between them.
  asio::io_context& loop = loops_.At(listener.loopIndex + listener.clientsPlaced++ % ((loops_.Size() + 1) / 2));
  udp::socket socket(loop);
  socket.open(bound.protocol(), ec);
  if (ec) {
    NoteShortage(ec);
    return nullptr;
  }
  if (bound.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (ec) return nullptr;
  // The socket is bound to the port on every address, which the system ranks below the listener's
  // own address, so that no datagram of any client lands on it before it is connected; the
  // connect then gives it the listener's address, the one the system picks to reach the client.
  // The listener lets the socket share its port only for the bind, so that nothing else can.
  const int fd = socket.native_handle();
  const int held = listener.listener.native_handle();
  if (platform::SetReusePort(fd) != 0 || platform::SetReusePort(held) != 0) return nullptr;
  socket.bind(udp::endpoint(bound.protocol(), bound.port()), ec);
  const int closedAgain = platform::SetReusePort(held, false);
  if (ec || closedAgain != 0) return nullptr;
  socket.connect(source, ec);
  if (ec) return nullptr;
  // A client the system reaches from another address of this host stays with the listener, from
  // whose address its replies must come.
  if (socket.local_endpoint(ec) != bound || ec) return nullptr;
  socket.set_option(udp::socket::receive_buffer_size(kListenerReceiveBuffer), ec);
  MakeRoomForTheLargestDatagram(socket);
  socket.non_blocking(true, ec);
  if (ec) return nullptr;

  auto own = std::make_shared<Shard>(loop, std::move(socket));
  own->listenerShard = &listener;
  own->client = source;
  own->lastHeard = Clock::now();
  // Memory too short to start the receive task leaves nothing running, and the socket closes
  // with `own`, unused; without the silence watch the socket only goes with the endpoint.
  running_.fetch_add(1, std::memory_order_relaxed);
  try {
    Spawn(loop, receiveLoop(shared_from_this(), own));
  } catch (const std::bad_alloc&) {
    running_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  clientSocketsOpen.fetch_add(1, std::memory_order_relaxed);
  try {
    Spawn(loop, silenceWatch(shared_from_this(), own));
  } catch (const std::bad_alloc&) {
  }
  return own;
}

void UDPProxy::handOver(const std::shared_ptr<Shard>& own, std::span<const Received> run) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  try {
    datagrams.reserve(run.size());
    for (const Received& datagram : run) datagrams.emplace_back(datagram.body.begin(), datagram.body.end());
    asio::post(own->loop, [own, datagrams = std::move(datagrams)]() mutable {
      if (!own->listener.is_open()) return;
      for (auto& datagram : datagrams) own->handedOver.push_back(std::move(datagram));
      own->wake.cancel();
      // Once the socket is read, its receive task waits on it and is woken by a cancel.
      std::error_code ignored;
      if (own->mayRead) own->listener.cancel(ignored);
    });
  } catch (const std::bad_alloc&) {
    logWriteFailure(platform::OpErrorText("write", "udp", nullptr, &backendAddr_,
                                          SocketErrorCause("write", std::make_error_code(std::errc::not_enough_memory))));
  }
}

void UDPProxy::letTakeOver(Shard& listener, std::size_t count) {
  // The listener has passed on every datagram it held of these clients: each handed over the
  // last of them before this, and the system gives their later datagrams to their own sockets.
  for (std::size_t i = 0; i < count; ++i) {
    asio::post(listener.takingOver[i]->loop, [own = listener.takingOver[i]] {
      own->mayRead = true;
      own->wake.cancel();
    });
  }
  listener.takingOver.erase(listener.takingOver.begin(), listener.takingOver.begin() + static_cast<std::ptrdiff_t>(count));
}

void UDPProxy::endClientSocket(const std::shared_ptr<Shard>& own) {
  // Its client's next datagram reaches the listener, which sees `ended` and opens a new one.
  own->ended.store(true, std::memory_order_release);
  closeShard(*own);
  asio::post(own->listenerShard->loop, [self = shared_from_this(), own] {
    auto& sockets = own->listenerShard->clientSockets;
    auto found = sockets.find(newUDPConnTrackKey(own->client));
    if (found != sockets.end() && found->second == own) sockets.erase(found);
  });
}

asio::awaitable<void> UDPProxy::silenceWatch(std::shared_ptr<UDPProxy> self, std::shared_ptr<Shard> own) {
  const auto limit = self->options_.clientSocketIdleLimit;
  for (auto due = own->lastHeard + limit; own->listener.is_open();) {
    own->silence.expires_at(due);
    co_await own->silence.async_wait(use_nothrow_awaitable);
    if (!own->listener.is_open()) break;
    if (Clock::now() < own->lastHeard + limit) {
      due = own->lastHeard + limit;
      continue;
    }
    // An entry, or a datagram not yet read, keeps the socket for another while; the last entry
    // to end takes it along, as the client has been silent as long.
    if (ClientSocketInUse(*own)) {
      due = Clock::now() + limit;
      continue;
    }
    self->endClientSocket(own);
    break;
  }
}

void UDPProxy::forget(const std::shared_ptr<Entry>& entry) {
  // The next datagram from this client opens a new entry.
  auto& connTrackTable = entry->shard->connTrackTable;
  if (auto found = connTrackTable.find(entry->key); found != connTrackTable.end() && found->second == entry) {
    connTrackTable.erase(found);
  }
  std::error_code ignored;
  entry->socket.close(ignored);
  entry->watchdog.cancel();
  // A client's own socket goes with its last entry once the client has been silent as long.
  Shard& shard = *entry->shard;
  if (shard.IsClientSocket() && shard.listener.is_open() &&
      Clock::now() - shard.lastHeard >= options_.clientSocketIdleLimit && !ClientSocketInUse(shard)) {
    endClientSocket(shard.shared_from_this());
  }
}

void UDPProxy::logDialFailure(std::string_view call, const std::error_code& ec) {
  // While descriptors or memory are short, one line a second says so for every client.
  if (IsResourceShortage(ec) && !shortageLog_.Allow()) return;
  platform::Log("Can't proxy a datagram to udp/" + platform::AddressString(backendAddr_) + ": " +
                platform::OpErrorText("dial", "udp", nullptr, &backendAddr_, SocketErrorCause(call, ec)) + "\n");
}

void UDPProxy::logWriteFailure(const std::string& errorText) {
  platform::Log("Can't Write a datagram to udp/" + platform::AddressString(backendAddr_) + ": " + errorText + "\n");
}

void UDPProxy::logShortage(std::string_view network, const platform::Address& from, const platform::Address& to,
                           const std::error_code& ec) {
  if (!shortageLog_.Allow()) return;
  platform::Log("Waiting to write datagrams to udp/" + platform::AddressString(to) + ": " +
                platform::OpErrorText("write", network, &from, &to, SocketErrorCause("write", ec)));
}

asio::awaitable<void> UDPProxy::replyLoop(std::shared_ptr<UDPProxy> self, std::shared_ptr<Entry> entry) {
  udp::socket& proxyConn = entry->socket;

  for (bool drained = true;;) {
    if (drained) {
      auto [ec] = co_await proxyConn.async_wait(udp::socket::wait_read, use_nothrow_awaitable);
      if (ec) break;
    } else {
      co_await asio::post(entry->shard->loop, use_nothrow_awaitable);
    }
    std::error_code ec;
    const std::size_t count = ReplyBatch().Receive(proxyConn.native_handle(), ec);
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
    entry->deadline = Clock::now() + self->options_.idleLimit;
    if (!co_await self->passOnReplies(*entry, count)) break;
  }
  // However the task ends, the entry goes with it.
  self->forget(entry);
}

asio::awaitable<bool> UDPProxy::passOnReplies(Entry& entry, std::size_t count) {
  // An empty reply renews the entry but is not passed on, nor is one that could not be taken whole.
  std::array<OutgoingDatagram, kDatagramsPerTurn> batched;
  std::size_t waiting = 0;
  const DatagramBatch& batch = ReplyBatch();
  for (std::size_t i = 0; i < count; ++i) {
    if (batch.Length(i) > 0 && batch.Whole(i)) {
      batched[waiting++] = OutgoingDatagram{{}, {batch.Data(i), batch.Length(i)}};
    }
  }
  const std::span replies(batched.data(), waiting);
  std::vector<std::uint8_t> kept;  // the replies still to send, once the task has to wait
  auto shortageWait = kLeastShortageWait;
  // A client's own socket is connected to it, and takes no address.
  udp::socket& listener = entry.shard->listener;
  const bool connected = entry.shard->IsClientSocket();
  bool refusedBefore = false;
  for (std::size_t sent = 0;;) {
    if (!listener.is_open() || !entry.socket.is_open()) co_return false;
    std::error_code ec;
    sent += options_.send(listener.native_handle(), replies.subspan(sent), connected ? nullptr : entry.client.data(),
                          connected ? 0 : static_cast<socklen_t>(entry.client.size()), ec);
    if (!ec) co_return true;
    // A connected socket reports on a send what the network said of an earlier one; the send is
    // tried once more, since that report is taken with it.
    if (connected && ec == asio::error::connection_refused && !refusedBefore) {
      refusedBefore = true;
      continue;
    }
    refusedBefore = false;
    const bool full = ec == asio::error::would_block;
    if (!full && !IsShortOfBuffers(ec)) co_return false;
    // The batch is the loop's and is refilled meanwhile, so the rest moves into a copy of its own;
    // memory too short even for that ends the entry.
    if (kept.empty()) {
      try {
        Keep(replies.subspan(sent), kept);
      } catch (const std::bad_alloc&) {
        co_return false;
      }
    }
    if (full) {
      co_await listener.async_wait(udp::socket::wait_write, use_nothrow_awaitable);
    } else {
      logShortage(network_, frontendAddr_, FromAsio(entry.client), ec);
      asio::steady_timer pause(entry.shard->loop, shortageWait);
      co_await pause.async_wait(use_nothrow_awaitable);
      shortageWait = std::min(shortageWait * 2, kMostShortageWait);
    }
  }
}

asio::awaitable<void> UDPProxy::watchdog(std::shared_ptr<UDPProxy> self, std::shared_ptr<Entry> entry) {
  // Sleeps until the deadline; a reply that came meanwhile has moved it, so sleep again. At the
  // deadline the socket is closed, which ends the reply task, and with it the entry.
  while (entry->socket.is_open()) {
    entry->watchdog.expires_at(entry->deadline);
    co_await entry->watchdog.async_wait(use_nothrow_awaitable);
    if (entry->socket.is_open() && Clock::now() >= entry->deadline) {
      self->forget(entry);
      break;
    }
  }
}

}  // namespace farlo
