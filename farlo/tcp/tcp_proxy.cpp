#include "farlo/tcp/tcp_proxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "farlo/tcp/ask_connected.hpp"
#include "farlo/core/asio_address.hpp"
#include "farlo/core/async.hpp"
#include "farlo/loop/event_loops.hpp"
#include "farlo/core/resource_shortage.hpp"
#include "farlo/tcp/serving_loop.hpp"
#include "platform/line_logger.hpp"
#include "platform/net_error.hpp"
#include "platform/system.hpp"

#if defined(FARLO_LINUX_FAST_PATHS)
#include "farlo/tcp/readiness.hpp"
#include "farlo/tcp/ready_relay.hpp"
#endif

namespace farlo {

using asio::ip::tcp;

namespace {

constexpr int kKeepAliveSeconds = 15;
// Clients accepted in one turn of the accepting loop before its other work goes on.
constexpr int kAcceptsPerTurn = 64;
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::seconds(1);

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::variant<tcp::acceptor, SocketFailure> OpenListener(asio::io_context& context, const platform::Address& frontend) {
  std::error_code ec;
  tcp::acceptor listener(context);
  bool v4 = IsV4Family(frontend.ip);
  listener.open(v4 ? tcp::v4() : tcp::v6(), ec);
  if (ec) return SocketFailure{"socket", ec};
  // An IPv6 listener serves IPv6 clients only, whatever its address.
  if (!v4) listener.set_option(asio::ip::v6_only(true), ec);
  if (ec) return SocketFailure{"setsockopt", ec};
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return SocketFailure{"setsockopt", ec};
  auto endpoint = ToTcpEndpoint(frontend);
  if (!endpoint) return SocketFailure{"bind", std::make_error_code(std::errc::invalid_argument)};
  listener.bind(*endpoint, ec);
  if (ec) return SocketFailure{"bind", ec};
  listener.listen(platform::MaxListenBacklog(), ec);
  if (ec) return SocketFailure{"listen", ec};
  return listener;
}

// The options of an accepted client, set on the client itself or, where accepted sockets keep
// them, once on its listener. Whether both took.
bool SetClientOptions(int fd) {
  const int on = 1;
  const bool noDelay = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  return platform::EnableKeepAlive(fd, kKeepAliveSeconds, kKeepAliveSeconds) == 0 && noDelay;
}

}  // namespace

struct TCPProxy::Private {};

std::variant<std::shared_ptr<TCPProxy>, ProxyError> TCPProxy::New(EventLoops& loops,
                                                                  const platform::Address& frontendAddr,
                                                                  const platform::Address& backendAddr,
                                                                  std::span<const std::uint8_t> header) {
  std::string network = IsV4Family(frontendAddr.ip) ? "tcp4" : "tcp6";
  std::size_t home = loops.NextIndex();
  auto opened = OpenListener(loops.At(home), frontendAddr);
  if (auto* failure = std::get_if<SocketFailure>(&opened)) {
    return ProxyError{ListenErrorText(network, frontendAddr, *failure)};
  }
  auto& listener = std::get<tcp::acceptor>(opened);
  auto bound = FromAsio(listener.local_endpoint());
  // Set on the listener, the client options spare each client its own calls; if that fails, each
  // client gets them itself.
  const bool clientsInheritOptions = platform::AcceptedSocketsKeepListenerOptions() && SetClientOptions(listener.native_handle());
  return std::make_shared<TCPProxy>(Private{}, loops, home, std::move(listener), bound, backendAddr,
                                    std::vector<std::uint8_t>(header.begin(), header.end()), network,
                                    clientsInheritOptions);
}

TCPProxy::TCPProxy(Private, EventLoops& loops, std::size_t home, tcp::acceptor listener,
                   platform::Address frontendAddr, platform::Address backendAddr, std::vector<std::uint8_t> header,
                   std::string network, bool clientsInheritOptions)
    : loops_(loops),
      home_(home),
      listener_(std::move(listener)),
      pause_(loops.At(home)),
      frontendAddr_(std::move(frontendAddr)),
      backendAddr_(std::move(backendAddr)),
      backendEndpoint_(ToTcpDialEndpoint(backendAddr_)),
      header_(std::move(header)),
      network_(std::move(network)),
      clientsInheritOptions_(clientsInheritOptions) {
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    relays_.push_back(std::make_shared<RelayList>());
    accepted_.push_back(std::make_unique<AcceptedClients>());
  }
  taken_.resize(loops.Size());
  // Opened now, so that the endpoint holds from the start what it keeps between clients.
  openBackendSocket();
}

TCPProxy::~TCPProxy() { closeSetAsideBackendSocket(); }

void TCPProxy::Run(std::function<void()> done) {
  Spawn(loops_.At(home_), [self = shared_from_this(), done = std::move(done)]() mutable {
    return self->acceptLoop(std::move(done));
  });
}

void TCPProxy::Close() {
  asio::post(loops_.At(home_), [self = shared_from_this()] {
    std::error_code ignored;
    self->listener_.close(ignored);
    self->pause_.cancel();
  });
}

void TCPProxy::raiseQuit() {
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    asio::post(loops_.At(i), [self = shared_from_this(), i] { self->relays_[i]->CloseAll(); });
  }
}

void TCPProxy::noteResourceShortage(const std::string& line) {
  auto pauseTicks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstPause).count();
  shortageUntil_.store(SteadyNow() + pauseTicks, std::memory_order_relaxed);
  if (shortageLog_.Allow()) platform::Log(line);
}

std::string TCPProxy::acceptErrorText(const std::error_code& ec) const {
  return platform::OpErrorText("accept", network_, nullptr, &frontendAddr_,
                               SocketErrorCause(platform::AcceptCallName(), ec));
}

void TCPProxy::notePausedAccept(const std::error_code& ec) {
  noteResourceShortage("Pausing accept on tcp/" + platform::AddressString(frontendAddr_) + " (" + acceptErrorText(ec) +
                       ")");
}

asio::awaitable<void> TCPProxy::acceptLoop(std::function<void()> done) {
  std::string reason;
  auto pause = std::chrono::steady_clock::duration(kFirstPause);
  for (;;) {
    if (shortageUntil_.load(std::memory_order_relaxed) > SteadyNow()) {
      pause_.expires_after(pause);
      co_await pause_.async_wait(use_nothrow_awaitable);
      pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
      continue;
    }
    auto [ec] = co_await listener_.async_wait(tcp::acceptor::wait_read, use_nothrow_awaitable);
    bool acceptedAny = false;
    if (!ec) ec = acceptWaiting(acceptedAny);
    if (acceptedAny) pause = kFirstPause;
    if (!ec) continue;
    if (IsResourceShortage(ec) && listener_.is_open()) {
      // Clients wait in the listen queue meanwhile; they are served once descriptors come back.
      notePausedAccept(ec);
      continue;
    }
    reason = acceptErrorText(ec);
    break;
  }
  closeSetAsideBackendSocket();
  platform::Log("Stopping proxy on tcp/" + platform::AddressString(frontendAddr_) + " for tcp/" +
                platform::AddressString(backendAddr_) + " (" + reason + ")");
  raiseQuit();
  done();
}

std::error_code TCPProxy::acceptWaiting(bool& acceptedAny) {
  // With the backend socket opened first, a client is accepted only when it can be forwarded;
  // otherwise it could take the last descriptor, fail its dial and be cut, and every client queued
  // behind it the same way, rather than wait in the listen queue. It is opened ahead of the count
  // too, so that a full turn also leaves one ready for the next client.
  for (int accepts = 0; setAsideBackendSocket() && accepts < kAcceptsPerTurn;) {
    const int client = platform::AcceptNonBlocking(listener_.native_handle());
    if (client >= 0) {
      handOff({client, std::exchange(setAsideBackend_, -1), setAsideError_});
      acceptedAny = true;
      ++accepts;
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return {};
      // A client that gave up while queued, or an interrupted call: the next one may be fine.
      case EINTR:
      case ECONNABORTED:
#ifdef EPROTO
      case EPROTO:
#endif
        continue;
      default:
        return std::error_code(errno, asio::system_category());
    }
  }
  return {};
}

bool TCPProxy::openBackendSocket() {
  if (setAsideBackend_ >= 0 || !backendEndpoint_) return true;
  setAsideBackend_ = platform::OpenStreamSocket(backendEndpoint_->protocol().family());
  if (setAsideBackend_ < 0) setAsideError_ = errno;
  return setAsideBackend_ >= 0;
}

bool TCPProxy::setAsideBackendSocket() {
  if (openBackendSocket()) return true;
  const std::error_code ec(setAsideError_, asio::system_category());
  // Any other failure is the client's dial failure, reported as that.
  if (!IsResourceShortage(ec)) return true;
  noteResourceShortage("Pausing accept on tcp/" + platform::AddressString(frontendAddr_) + " (" +
                       dialErrorText("socket", ec) + ")");
  return false;
}

void TCPProxy::closeSetAsideBackendSocket() {
  if (setAsideBackend_ >= 0) ::close(std::exchange(setAsideBackend_, -1));
}

void TCPProxy::handOff(AcceptedClient client) {
  const std::size_t loop = ChooseServingLoop(loops_.NextIndex(), accepted_.size(), [this](std::size_t i) {
    return accepted_[i]->Waiting() + relays_[i]->Size();
  });
  if (accepted_[loop]->Put(client)) {
    asio::post(loops_.At(loop), [self = shared_from_this(), loop] { self->takeClients(loop); });
  }
}

void TCPProxy::takeClients(std::size_t loop) {
  auto& clients = taken_[loop];
  accepted_[loop]->TakeAll(clients);
  auto& context = loops_.At(loop);
#if defined(FARLO_LINUX_FAST_PATHS)
  auto& readiness = asio::use_service<Readiness>(context);
  const bool ready = readiness.Usable() && !PortableRelayOnly();
#endif
  for (const AcceptedClient& accepted : clients) {
    if (!clientsInheritOptions_) SetClientOptions(accepted.client);
#if defined(FARLO_LINUX_FAST_PATHS)
    if (ready) {
      // Only a shortage (of memory, or of the system's allowance of watched descriptors) keeps a
      // loop from watching one more socket: the client is let go, as if its accept had failed.
      if (const int error = ServeReady(readiness, accepted, relays_[loop], shared_from_this())) {
        notePausedAccept(std::error_code(error, asio::system_category()));
      }
      continue;
    }
#endif
    tcp::socket client(context);
    std::error_code ec;
    client.assign(IsV4Family(frontendAddr_.ip) ? tcp::v4() : tcp::v6(), accepted.client, ec);
    if (ec) {
      // As above: the client is let go.
      CloseSockets(accepted);
      notePausedAccept(ec);
      continue;
    }
    tcp::socket backend(context);
    std::error_code backendError(accepted.backendError, asio::system_category());
    if (accepted.backend >= 0) {
      backend.assign(backendEndpoint_->protocol(), accepted.backend, backendError);
      if (backendError) ::close(accepted.backend);
    }
    Spawn(context, [self = shared_from_this(), client = std::move(client), backend = std::move(backend), backendError,
                    loop]() mutable {
      return self->clientLoop(std::move(client), std::move(backend), backendError, self->relays_[loop]);
    });
  }
}

const tcp::endpoint* TCPProxy::BackendEndpoint() const { return backendEndpoint_ ? &*backendEndpoint_ : nullptr; }

std::string TCPProxy::dialErrorText(std::string_view call, const std::error_code& ec) const {
  return platform::OpErrorText("dial", "tcp", nullptr, &backendAddr_, SocketErrorCause(call, ec));
}

void TCPProxy::DialFailed(std::string_view call, const std::error_code& ec) {
  auto line = "Can't forward traffic to backend tcp/" + platform::AddressString(backendAddr_) + ": " +
              dialErrorText(call, ec) + "\n";
  if (IsResourceShortage(ec)) {
    // Logged at most once a second, and accepting pauses until descriptors come back.
    noteResourceShortage(line);
  } else {
    platform::Log(line);
  }
}

asio::awaitable<TCPProxy::DialFailure> TCPProxy::dialBackend(tcp::socket& backend, const std::error_code& openError) {
  if (!backendEndpoint_) co_return DialFailure{"connect", std::make_error_code(std::errc::invalid_argument)};
  const tcp::endpoint& endpoint = *backendEndpoint_;
  if (!backend.is_open()) co_return DialFailure{"socket", openError};
  std::error_code ec;
  // An IPv6 backend socket also reaches IPv4-mapped peers.
  if (endpoint.address().is_v6()) backend.set_option(asio::ip::v6_only(false), ec);
  // Keep-alive stays off, as a new socket has it.
  backend.set_option(tcp::no_delay(true), ec);
  backend.non_blocking(true, ec);
  if (ec) co_return DialFailure{"socket", ec};
  // The first call starts the connection; a nearby backend has often answered before it returns,
  // so it is asked once more before any wait.
  for (bool begun = false;;) {
    const int error = AskConnected(backend.native_handle(), endpoint);
    if (error == 0) co_return DialFailure{};
    if (error != EALREADY && error != EINPROGRESS) {
      co_return DialFailure{"connect", std::error_code(error, asio::system_category())};
    }
    if (!std::exchange(begun, true)) continue;
    auto [waitError] = co_await backend.async_wait(tcp::socket::wait_write, use_nothrow_awaitable);
    if (waitError) co_return DialFailure{"connect", waitError};
  }
}

asio::awaitable<void> TCPProxy::clientLoop(tcp::socket client, tcp::socket backend, std::error_code backendOpenError,
                                           std::shared_ptr<RelayList> relays) {
  std::error_code ec;
  client.non_blocking(true, ec);

  if (auto failure = co_await dialBackend(backend, backendOpenError); failure.ec) {
    DialFailed(failure.call, failure.ec);
    co_return;
  }

  // The header goes out before the first byte of the client, on the task that copies the client.
  if (!header_.empty()) co_await asio::async_write(backend, asio::buffer(header_), use_nothrow_awaitable);

  StartRelay(std::move(client), std::move(backend), std::move(relays));
}

}  // namespace farlo
