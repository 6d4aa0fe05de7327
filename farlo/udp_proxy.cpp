#include "farlo/udp_proxy.hpp"

#include <array>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "farlo/asio_address.hpp"
#include "farlo/async.hpp"
#include "farlo/datagram_batch.hpp"
#include "farlo/event_loops.hpp"
#include "farlo/resource_shortage.hpp"
#include "platform/line_logger.hpp"
#include "platform/net_error.hpp"
#include "platform/system.hpp"

namespace farlo {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct UDPProxy::BackendConn {
  explicit BackendConn(asio::io_context& context) : socket(context), watchdog(context) {}
  udp::socket socket;
  asio::steady_timer watchdog;
  Clock::time_point deadline;  // the entry ends when no reply came before it
  platform::Address localAddr;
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

// Replies a reply task passes on in one go before the loop's other tasks get a turn.
constexpr int kRepliesPerTurn = 32;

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
  auto& home = loops.At(loops.NextIndex());
  auto opened = OpenListener(home, frontendAddr);
  if (auto* failure = std::get_if<SocketFailure>(&opened)) {
    return ProxyError{ListenErrorText(network, frontendAddr, *failure)};
  }
  auto& listener = std::get<udp::socket>(opened);
  auto bound = FromAsio(listener.local_endpoint());
  return std::make_shared<UDPProxy>(Private{}, home, std::move(listener), bound, backendAddr,
                                    std::vector<std::uint8_t>(header.begin(), header.end()), idleLimit, network);
}

UDPProxy::UDPProxy(Private, asio::io_context& home, udp::socket listener, platform::Address frontendAddr,
                   platform::Address backendAddr, std::vector<std::uint8_t> header, Clock::duration idleLimit,
                   std::string network)
    : home_(home),
      listener_(std::move(listener)),
      frontendAddr_(std::move(frontendAddr)),
      backendAddr_(std::move(backendAddr)),
      header_(std::move(header)),
      idleLimit_(idleLimit),
      network_(std::move(network)) {
  // A datagram holds at most UDPBufSize bytes, so no more of a header can ever be sent.
  if (header_.size() > UDPBufSize) header_.resize(UDPBufSize);
}

void UDPProxy::Run(std::function<void()> done) {
  Spawn(home_, receiveLoop(shared_from_this(), std::move(done)));
}

void UDPProxy::Close() {
  asio::post(home_, [self = shared_from_this()] {
    std::error_code ignored;
    self->listener_.close(ignored);
    // Entries stay: each reply task ends on its closed socket and removes its own.
    for (auto& [key, conn] : self->connTrackTable) {
      conn->socket.close(ignored);
      conn->watchdog.cancel();
    }
  });
}

std::variant<std::shared_ptr<UDPProxy::BackendConn>, UDPProxy::DialFailure> UDPProxy::dialBackend() {
  auto failure = [this](std::string_view call, const std::error_code& ec) {
    return DialFailure{platform::OpErrorText("dial", "udp", nullptr, &backendAddr_, SocketErrorCause(call, ec)), ec};
  };
  auto endpoint = ToUdpDialEndpoint(backendAddr_);
  if (!endpoint) return failure("connect", std::make_error_code(std::errc::invalid_argument));
  auto conn = std::make_shared<BackendConn>(home_);
  std::error_code ec;
  conn->socket.open(endpoint->protocol(), ec);
  if (ec) return failure("socket", ec);
  // An IPv6 backend socket also reaches IPv4-mapped peers.
  if (endpoint->address().is_v6()) conn->socket.set_option(asio::ip::v6_only(false), ec);
  conn->socket.set_option(udp::socket::broadcast(true), ec);
  conn->socket.connect(*endpoint, ec);
  if (ec) return failure("connect", ec);
  conn->socket.non_blocking(true, ec);
  conn->localAddr = FromAsio(conn->socket.local_endpoint(ec));
  return conn;
}

asio::awaitable<void> UDPProxy::sendToBackend(BackendConn& conn, const std::uint8_t* data, std::size_t length) {
  // The header and the payload go out together in one datagram, without being copied together.
  const std::array<asio::const_buffer, 2> datagram{asio::buffer(header_),
                                                   asio::buffer(data, length)};
  std::error_code ec;
  conn.socket.send(datagram, 0, ec);
  if (ec == asio::error::would_block) {
    auto [sendError, sent] = co_await conn.socket.async_send(datagram, use_nothrow_awaitable);
    ec = sendError;
  }
  if (ec) {
    platform::Log("Can't Write a datagram to udp/" + platform::AddressString(backendAddr_) + ": " +
                  platform::OpErrorText("write", "udp", &conn.localAddr, &backendAddr_, SocketErrorCause("write", ec)) +
                  "\n");
  }
}

asio::awaitable<void> UDPProxy::receiveLoop(std::shared_ptr<UDPProxy> self, std::function<void()> done) {
  // Every datagram is received into at most the room the header leaves; a longer one is cut to
  // fit. One batch of slots serves the proxy's life.
  const std::size_t length = self->header_.size();
  DatagramBatch batch(UDPBufSize - length);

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

    for (std::size_t i = 0; i < count; ++i) {
      // A datagram that arrived just before Close is not forwarded: no entry may open after it.
      if (!self->listener_.is_open()) break;

      const auto& source = batch.Source(i);
      auto fromKey = newUDPConnTrackKey(source);
      std::shared_ptr<BackendConn> conn;
      if (auto found = self->connTrackTable.find(fromKey); found != self->connTrackTable.end()) {
        conn = found->second;
      } else {
        auto dialled = self->dialBackend();
        if (auto* failure = std::get_if<DialFailure>(&dialled)) {
          // While descriptors or memory are short, one line a second says so for every client.
          if (!IsResourceShortage(failure->ec) || self->shortageLog_.Allow()) {
            platform::Log("Can't proxy a datagram to udp/" + platform::AddressString(self->backendAddr_) + ": " +
                          failure->text + "\n");
          }
          continue;
        }
        conn = std::get<std::shared_ptr<BackendConn>>(dialled);
        self->connTrackTable.emplace(fromKey, conn);
        Spawn(self->home_, replyLoop(self, conn, source, fromKey));
      }

      // With neither header nor payload there is nothing to send; the entry is kept all the same.
      if (length + batch.Length(i) > 0) co_await self->sendToBackend(*conn, batch.Data(i), batch.Length(i));
    }
    // The loop's reply tasks get their turn before the next batch.
    co_await asio::post(self->home_, use_nothrow_awaitable);
  }
  done();
}

asio::awaitable<void> UDPProxy::replyLoop(std::shared_ptr<UDPProxy> self, std::shared_ptr<BackendConn> proxyConn,
                                          udp::endpoint clientAddr, connTrackKey clientKey) {
  // The entry goes, and its socket is closed, on every way out of this task.
  struct Cleanup {
    UDPProxy& proxy;
    std::shared_ptr<BackendConn>& conn;
    connTrackKey key;
    ~Cleanup() {
      if (auto found = proxy.connTrackTable.find(key); found != proxy.connTrackTable.end() && found->second == conn) {
        proxy.connTrackTable.erase(found);
      }
      std::error_code ignored;
      conn->socket.close(ignored);
      conn->watchdog.cancel();
    }
  } cleanup{*self, proxyConn, clientKey};

  // Left uninitialised: only the pages replies are received into become resident, which keeps a
  // client that is mostly silent cheap for the 90 s its entry may live.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[UDPBufSize]);
  proxyConn->deadline = Clock::now() + self->idleLimit_;
  Spawn(self->home_, watchdog(proxyConn));

  for (;;) {
    auto [ec, n] = co_await proxyConn->socket.async_receive(asio::buffer(buffer.get(), UDPBufSize),
                                                            use_nothrow_awaitable);
    // Replies already waiting are taken right away, a bounded number before the loop's other
    // tasks get a turn. Port unreachable from the backend's host is reported on a receive; it is
    // skipped, and the deadline already set stays.
    // A reply is received only when there is room in this turn to pass it on.
    for (int taken = 1; !ec || ec == asio::error::connection_refused; ++taken) {
      if (!ec) {
        proxyConn->deadline = Clock::now() + self->idleLimit_;
        // An empty reply renews the entry but is not passed on.
        if (n > 0) {
          self->listener_.send_to(asio::buffer(buffer.get(), n), clientAddr, 0, ec);
          if (ec == asio::error::would_block) {
            auto [sendError, sent] = co_await self->listener_.async_send_to(asio::buffer(buffer.get(), n), clientAddr,
                                                                            use_nothrow_awaitable);
            ec = sendError;
          }
          if (ec) co_return;
        }
      }
      if (taken == kRepliesPerTurn) break;
      n = proxyConn->socket.receive(asio::buffer(buffer.get(), UDPBufSize), 0, ec);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::connection_refused) break;
  }
}

asio::awaitable<void> UDPProxy::watchdog(std::shared_ptr<BackendConn> proxyConn) {
  // Sleeps until the deadline; a reply that came meanwhile has moved it, so sleep again. Closing
  // the socket ends the reply task's receive.
  while (proxyConn->socket.is_open()) {
    proxyConn->watchdog.expires_at(proxyConn->deadline);
    co_await proxyConn->watchdog.async_wait(use_nothrow_awaitable);
    if (proxyConn->socket.is_open() && Clock::now() >= proxyConn->deadline) {
      std::error_code ignored;
      proxyConn->socket.close(ignored);
    }
  }
}

}  // namespace farlo
