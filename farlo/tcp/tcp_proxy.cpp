#include "farlo/tcp/tcp_proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <tuple>
#include <utility>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "farlo/core/asio_address.hpp"
#include "farlo/core/async.hpp"
#include "farlo/loop/event_loops.hpp"
#include "farlo/tcp/ask_connected.hpp"
#include "farlo/tcp/turn_budget.hpp"
#include "platform/line_logger.hpp"
#include "platform/net_error.hpp"
#include "platform/system.hpp"

namespace farlo {

using asio::ip::tcp;

namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::seconds(1);
// A loop that serves more than this many of an endpoint's clients beyond the least busy loop
// leaves a new client to the others for a moment first: long enough for an idle loop to wake
// and take it, short enough that a client is not kept waiting when every loop is busy.
constexpr std::size_t kClientsAhead = 1;
constexpr auto kLeaveToLessBusy = std::chrono::microseconds(30);

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::error_code LastError() { return {errno, asio::system_category()}; }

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
  // Clients are accepted by hand, which must never block the loop; the flag belongs to the
  // socket, so every duplicate shares it.
  listener.non_blocking(true, ec);
  if (ec) return SocketFailure{"fcntl", ec};
  return listener;
}

// A duplicate of `listener` for `context`: the same socket, watched by another loop.
std::variant<tcp::acceptor, SocketFailure> DuplicateListener(asio::io_context& context, tcp::acceptor& listener) {
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SocketFailure{"dup", LastError()};
  std::error_code ec;
  tcp::acceptor duplicate(context);
  duplicate.assign(listener.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return SocketFailure{"dup", ec};
  }
  return duplicate;
}

// The options of an accepted client, set on the client itself or, where accepted sockets keep
// them, once on its listener. Whether both took.
bool SetClientOptions(int fd) {
  const int on = 1;
  const bool noDelay = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  return platform::EnableKeepAlive(fd, kKeepAliveSeconds, kKeepAliveSeconds) == 0 && noDelay;
}

void CloseBackendSocket(TCPProxy::Acceptor& acceptor) {
  if (acceptor.nextBackend >= 0) ::close(std::exchange(acceptor.nextBackend, -1));
}

}  // namespace

struct TCPProxy::Private {};

std::variant<std::shared_ptr<TCPProxy>, ProxyError> TCPProxy::New(EventLoops& loops,
                                                                  const platform::Address& frontendAddr,
                                                                  const platform::Address& backendAddr,
                                                                  std::span<const std::uint8_t> header) {
  std::string network = IsV4Family(frontendAddr.ip) ? "tcp4" : "tcp6";
  const std::size_t home = loops.NextIndex();
  auto opened = OpenListener(loops.At(home), frontendAddr);
  if (auto* failure = std::get_if<SocketFailure>(&opened)) {
    return ProxyError{ListenErrorText(network, frontendAddr, *failure)};
  }
  auto& listener = std::get<tcp::acceptor>(opened);
  const auto bound = FromAsio(listener.local_endpoint());

  // The listener is the home loop's own; every other loop gets a duplicate. Whatever was opened
  // closes on a failure, with `listeners`.
  std::vector<std::optional<tcp::acceptor>> listeners(loops.Size());
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    if (i == home) continue;
    auto duplicated = DuplicateListener(loops.At(i), listener);
    if (auto* failure = std::get_if<SocketFailure>(&duplicated)) {
      return ProxyError{ListenErrorText(network, frontendAddr, *failure)};
    }
    listeners[i].emplace(std::move(std::get<tcp::acceptor>(duplicated)));
  }
  listeners[home].emplace(std::move(listener));
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    acceptors.push_back(std::unique_ptr<Acceptor>(new Acceptor{std::move(*listeners[i]), asio::steady_timer(loops.At(i)),
                                                               std::make_shared<RelayList>(bound), -1, {}}));
  }
  // Set on the listener, the client options spare each client its own calls; if that fails, each
  // client gets them itself.
  const bool clientsInheritOptions = platform::AcceptedSocketsKeepListenerOptions() &&
                                     SetClientOptions(acceptors[home]->listener.native_handle());
  return std::make_shared<TCPProxy>(Private{}, loops, std::move(acceptors), bound, backendAddr,
                                    std::vector<std::uint8_t>(header.begin(), header.end()), network,
                                    clientsInheritOptions);
}

TCPProxy::TCPProxy(Private, EventLoops& loops, std::vector<std::unique_ptr<Acceptor>> acceptors,
                   platform::Address frontendAddr, platform::Address backendAddr, std::vector<std::uint8_t> header,
                   std::string network, bool clientsInheritOptions)
    : loops_(loops),
      acceptors_(std::move(acceptors)),
      frontendAddr_(std::move(frontendAddr)),
      backendAddr_(std::move(backendAddr)),
      backendEndpoint_(ToTcpDialEndpoint(backendAddr_)),
      header_(std::move(header)),
      network_(std::move(network)),
      clientsInheritOptions_(clientsInheritOptions) {
  // Opened now, so that the endpoint holds from the start what it keeps between clients.
  for (auto& acceptor : acceptors_) openBackendSocket(*acceptor);
}

TCPProxy::~TCPProxy() {
  for (auto& acceptor : acceptors_) CloseBackendSocket(*acceptor);
}

void TCPProxy::Run(std::function<void()> done) {
  done_ = std::move(done);
  accepting_.store(acceptors_.size());
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    Spawn(loops_.At(i), [self = shared_from_this(), i] { return self->acceptLoop(i); });
  }
}

void TCPProxy::Close() {
  // Each duplicate is closed on its own loop, where it may be in use.
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::post(loops_.At(i), [self = shared_from_this(), i] {
      Acceptor& acceptor = *self->acceptors_[i];
      std::error_code ignored;
      acceptor.listener.close(ignored);
      acceptor.pause.cancel();
    });
  }
}

void TCPProxy::stopAccepting(const std::error_code& ec) {
  if (stopped_.exchange(true)) return;
  platform::Log("Stopping proxy on tcp/" + platform::AddressString(frontendAddr_) + " for tcp/" +
                platform::AddressString(backendAddr_) + " (" + acceptErrorText(ec) + ")");
  Close();
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::post(loops_.At(i), [self = shared_from_this(), i] { self->acceptors_[i]->relays->CloseAll(); });
  }
}

bool TCPProxy::pauseForShortage() {
  auto pauseTicks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstPause).count();
  shortageUntil_.store(SteadyNow() + pauseTicks, std::memory_order_relaxed);
  return shortageLog_.Allow();
}

std::string TCPProxy::acceptErrorText(const std::error_code& ec) const {
  return platform::OpErrorText("accept", network_, nullptr, &frontendAddr_,
                               SocketErrorCause(platform::AcceptCallName(), ec));
}

void TCPProxy::notePausedAccept(const std::error_code& ec) {
  if (!pauseForShortage()) return;
  platform::Log("Pausing accept on tcp/" + platform::AddressString(frontendAddr_) + " (" + acceptErrorText(ec) + ")");
}

asio::awaitable<void> TCPProxy::acceptLoop(std::size_t loop) {
  Acceptor& acceptor = *acceptors_[loop];
  std::error_code ec;
  auto pause = std::chrono::steady_clock::duration(kFirstPause);
  // The listener's wake-ups come as new clients arrive, not while they wait: the loop waits for
  // one only once accept has found the queue empty.
  bool queueEmpty = false;
  for (;;) {
    if (shortageUntil_.load(std::memory_order_relaxed) > SteadyNow()) {
      acceptor.pause.expires_after(pause);
      co_await acceptor.pause.async_wait(use_nothrow_awaitable);
      pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
      continue;
    }
    if (queueEmpty) {
      std::tie(ec) = co_await acceptor.listener.async_wait(tcp::acceptor::wait_read, use_nothrow_awaitable);
      if (ec) break;
    }
    // A new client wakes every loop; the first awake takes it, unless it is well ahead of
    // another in clients served, which keeps the loops even when many clients come at once.
    if (clientsAhead(loop) > kClientsAhead) {
      acceptor.pause.expires_after(kLeaveToLessBusy);
      co_await acceptor.pause.async_wait(use_nothrow_awaitable);
    }
    bool acceptedAny = false;
    queueEmpty = false;
    ec = acceptWaiting(loop, queueEmpty, acceptedAny);
    if (acceptedAny) pause = kFirstPause;
    if (!ec) {
      // A full turn lets the loop's other work go first.
      if (!queueEmpty) co_await asio::post(acceptor.listener.get_executor(), use_nothrow_awaitable);
      continue;
    }
    if (IsResourceShortage(ec) && acceptor.listener.is_open()) {
      // Clients wait in the listen queue meanwhile; they are served once descriptors come back.
      notePausedAccept(ec);
      continue;
    }
    break;
  }
  CloseBackendSocket(acceptor);
  stopAccepting(ec);
  if (accepting_.fetch_sub(1) == 1 && done_) done_();
}

std::size_t TCPProxy::clientsAhead(std::size_t loop) const {
  const std::size_t own = acceptors_[loop]->relays->Clients();
  std::size_t least = own;
  for (const auto& other : acceptors_) least = std::min(least, other->relays->Clients());
  return own - least;
}

std::error_code TCPProxy::acceptWaiting(std::size_t loop, bool& queueEmpty, bool& acceptedAny) {
  Acceptor& acceptor = *acceptors_[loop];
  // With the backend socket opened first, a client is accepted only when it can be forwarded;
  // otherwise it could take the last descriptor, fail its dial and be cut, and every client queued
  // behind it the same way, rather than wait in the listen queue. It is opened ahead of the count
  // too, so that a full turn also leaves one ready for the next client.
  for (int accepts = 0; prepareBackendSocket(acceptor) && accepts < kTurnBudget;) {
    // The rest of a burst is left to the others as soon as another loop serves fewer clients.
    if (accepts > 0 && clientsAhead(loop) > 0) return {};
    const int client = platform::AcceptNonBlocking(acceptor.listener.native_handle());
    if (client >= 0) {
      serve(loop, client, std::exchange(acceptor.nextBackend, -1), acceptor.nextBackendError);
      acceptedAny = true;
      ++accepts;
      continue;
    }
    switch (errno) {
      // Another loop took the client, or none is left.
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        queueEmpty = true;
        return {};
      // A client that gave up while queued, or an interrupted call: the next one may be fine.
      case EINTR:
      case ECONNABORTED:
#ifdef EPROTO
      case EPROTO:
#endif
        continue;
      default:
        return LastError();
    }
  }
  return {};
}

bool TCPProxy::openBackendSocket(Acceptor& acceptor) {
  if (acceptor.nextBackend >= 0 || !backendEndpoint_) return true;
  acceptor.nextBackend = platform::OpenStreamSocket(backendEndpoint_->protocol().family());
  if (acceptor.nextBackend < 0) acceptor.nextBackendError = LastError();
  return acceptor.nextBackend >= 0;
}

bool TCPProxy::prepareBackendSocket(Acceptor& acceptor) {
  if (openBackendSocket(acceptor)) return true;
  // Any other failure is the client's dial failure, reported as that.
  if (!IsResourceShortage(acceptor.nextBackendError)) return true;
  if (pauseForShortage()) {
    platform::Log("Pausing accept on tcp/" + platform::AddressString(frontendAddr_) + " (" +
                  dialErrorText("socket", acceptor.nextBackendError) + ")");
  }
  return false;
}

void TCPProxy::serve(std::size_t loop, int clientFd, int backendFd, std::error_code backendError) {
  auto& context = loops_.At(loop);
  if (!clientsInheritOptions_) SetClientOptions(clientFd);
  RelaySocket client(context);
  RelaySocket backend(context);
  std::error_code ec;
  client.assign(IsV4Family(frontendAddr_.ip) ? tcp::v4() : tcp::v6(), clientFd, ec);
  if (ec) {
    // The client is let go, as if its accept had failed.
    ::close(clientFd);
    if (backendFd >= 0) ::close(backendFd);
    return notePausedAccept(ec);
  }
  if (backendFd >= 0) {
    backend.assign(backendEndpoint_->protocol(), backendFd, backendError);
    if (backendError) ::close(backendFd);
  }
  acceptors_[loop]->relays->ClientCame();
  try {
    Spawn(context, [self = shared_from_this(), client = std::move(client), backend = std::move(backend), backendError,
                    relays = acceptors_[loop]->relays]() mutable {
      return self->clientLoop(std::move(client), std::move(backend), backendError, std::move(relays));
    });
  } catch (const std::bad_alloc&) {
    // The sockets close with the task that could not be started; accepting goes on.
    acceptors_[loop]->relays->ClientLeft();
    notePausedAccept(std::make_error_code(std::errc::not_enough_memory));
  }
}

std::string TCPProxy::dialErrorText(std::string_view call, const std::error_code& ec) const {
  return platform::OpErrorText("dial", "tcp", nullptr, &backendAddr_, SocketErrorCause(call, ec));
}

void TCPProxy::DialFailed(std::string_view call, const std::error_code& ec) {
  // A shortage is logged at most once a second, and accepting pauses until descriptors come back.
  if (IsResourceShortage(ec) && !pauseForShortage()) return;
  platform::Log("Can't forward traffic to backend tcp/" + platform::AddressString(backendAddr_) + ": " +
                dialErrorText(call, ec) + "\n");
}

asio::awaitable<SocketFailure> TCPProxy::dialBackend(RelaySocket& backend, const std::error_code& openError) {
  if (!backendEndpoint_) co_return SocketFailure{"connect", std::make_error_code(std::errc::invalid_argument)};
  const tcp::endpoint& endpoint = *backendEndpoint_;
  if (!backend.is_open()) co_return SocketFailure{"socket", openError};
  std::error_code ec;
  // An IPv6 backend socket also reaches IPv4-mapped peers.
  if (endpoint.address().is_v6()) backend.set_option(asio::ip::v6_only(false), ec);
  // Keep-alive stays off, as a new socket has it.
  backend.set_option(tcp::no_delay(true), ec);
  if (ec) co_return SocketFailure{"socket", ec};
  // The first call starts the connection; a nearby backend has often answered before it returns,
  // so it is asked once more before any wait.
  for (bool begun = false;;) {
    const std::error_code asked = AskConnected(backend.native_handle(), endpoint);
    if (!asked) co_return SocketFailure{};
    if (!StillConnecting(asked)) co_return SocketFailure{"connect", asked};
    if (!std::exchange(begun, true)) continue;
    auto [waitError] = co_await backend.async_wait(RelaySocket::wait_write, use_nothrow_awaitable);
    if (waitError) co_return SocketFailure{"connect", waitError};
  }
}

asio::awaitable<void> TCPProxy::clientLoop(RelaySocket client, RelaySocket backend, std::error_code backendError,
                                           std::shared_ptr<RelayList> relays) {
  // Counted as the loop's client while it dials, whichever way this ends.
  auto leave = [](RelayList* list) { list->ClientLeft(); };
  std::unique_ptr<RelayList, decltype(leave)> clientCounted(relays.get(), leave);
  if (auto failure = co_await dialBackend(backend, backendError); failure.ec) {
    DialFailed(failure.call, failure.ec);
    co_return;
  }
  // From here the relay counts as the loop's client.
  clientCounted.reset();
  StartRelay(std::move(client), std::move(backend), header_, std::move(relays));
}

}  // namespace farlo
