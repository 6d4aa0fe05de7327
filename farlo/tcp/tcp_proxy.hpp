#pragma once
// The TCP forwarder of one endpoint: accepts clients, sends the route header to the first hop
// ahead of each client's bytes, and relays both directions until both have ended or it stops.
//
// Every loop accepts on its own duplicate of the endpoint's one listening socket and serves the
// clients it accepted itself: no client is handed from loop to loop, and a loop without work
// sleeps. Being one socket, the listener still holds its address alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "farlo/core/asio_address.hpp"
#include "farlo/core/proxy.hpp"
#include "farlo/core/resource_shortage.hpp"
#include "farlo/tcp/relay.hpp"

namespace farlo {

class TCPProxy final : public Proxy, public std::enable_shared_from_this<TCPProxy> {
 public:
  // Opens the listener, and a duplicate of it for every other loop.
  static std::variant<std::shared_ptr<TCPProxy>, ProxyError> New(EventLoops& loops, const platform::Address& frontendAddr,
                                                                  const platform::Address& backendAddr,
                                                                  std::span<const std::uint8_t> header);

  platform::Address BackendAddr() const override { return backendAddr_; }
  void Close() override;
  platform::Address FrontendAddr() const override { return frontendAddr_; }
  void Run(std::function<void()> done) override;

  // A client's dial failed in the system call `call`: logs it, at most once a second for a
  // shortage, which also pauses accepting.
  void DialFailed(std::string_view call, const std::error_code& ec);

  // What one loop accepts with and serves; touched only on that loop.
  struct Acceptor {
    asio::ip::tcp::acceptor listener;
    asio::steady_timer pause;
    std::shared_ptr<RelayList> relays;
    // The backend socket of the next client to accept, or -1 with the failure of opening it.
    int nextBackend = -1;
    std::error_code nextBackendError;
  };

  struct Private;
  TCPProxy(Private, EventLoops& loops, std::vector<std::unique_ptr<Acceptor>> acceptors,
           platform::Address frontendAddr, platform::Address backendAddr, std::vector<std::uint8_t> header,
           std::string network, bool clientsInheritOptions);
  ~TCPProxy() override;

 private:
  asio::awaitable<void> acceptLoop(std::size_t loop);
  // How many more of this endpoint's clients `loop` serves than the loop that serves the fewest.
  std::size_t clientsAhead(std::size_t loop) const;
  // Accepts the clients waiting on the loop's listener and starts serving each: at most a
  // turn's worth, and past the first only while no other loop serves fewer clients; an error
  // ends the turn. `queueEmpty`: the turn ended as none was left.
  std::error_code acceptWaiting(std::size_t loop, bool& queueEmpty, bool& acceptedAny);
  // Opens the next client's backend socket unless one waits already. False when descriptors or
  // memory ran out: accepting pauses then, as a client accepted now could not be forwarded.
  bool prepareBackendSocket(Acceptor& acceptor);
  // The same without a word: whether a socket waits, or the endpoint needs none.
  bool openBackendSocket(Acceptor& acceptor);
  void serve(std::size_t loop, int client, int backend, std::error_code backendError);
  asio::awaitable<void> clientLoop(RelaySocket client, RelaySocket backend,
                                   std::error_code backendError, std::shared_ptr<RelayList> relays);
  // No error once connected.
  asio::awaitable<SocketFailure> dialBackend(RelaySocket& backend, const std::error_code& openError);
  // The first loop to stop accepting logs why and stops the others and every relay.
  void stopAccepting(const std::error_code& ec);
  // Pauses accepting for a moment: whether the shortage may be logged now (at most once a
  // second).
  bool pauseForShortage();
  // The same for an accept that failed by `ec`, logged.
  void notePausedAccept(const std::error_code& ec);
  std::string acceptErrorText(const std::error_code& ec) const;
  std::string dialErrorText(std::string_view call, const std::error_code& ec) const;

  EventLoops& loops_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;  // one per loop, by the loop's index
  platform::Address frontendAddr_;
  platform::Address backendAddr_;
  std::optional<asio::ip::tcp::endpoint> backendEndpoint_;
  std::vector<std::uint8_t> header_;
  std::string network_;         // "tcp4" or "tcp6"
  bool clientsInheritOptions_;  // accepted clients come with no-delay and keep-alive set
  std::function<void()> done_;
  std::atomic<std::size_t> accepting_{0};  // loops whose accepting has not ended yet
  std::atomic<bool> stopped_{false};
  // Until when accepting pauses because descriptors or memory ran out (steady clock ticks).
  std::atomic<std::int64_t> shortageUntil_{0};
  ShortageLogLimit shortageLog_;
};

}  // namespace farlo
