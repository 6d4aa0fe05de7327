#pragma once
// The TCP forwarder of one endpoint: accepts clients, sends the route header to the first hop
// ahead of each client's bytes, and relays both directions until both have ended or it stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "farlo/tcp/accepted_clients.hpp"
#include "farlo/tcp/backend_dial.hpp"
#include "farlo/core/proxy.hpp"
#include "farlo/tcp/relay.hpp"
#include "farlo/core/resource_shortage.hpp"

namespace farlo {

class TCPProxy final : public Proxy, public BackendDial, public std::enable_shared_from_this<TCPProxy> {
 public:
  // Opens the listener on the endpoint's loop; clients are spread over all loops.
  static std::variant<std::shared_ptr<TCPProxy>, ProxyError> New(EventLoops& loops, const platform::Address& frontendAddr,
                                                                  const platform::Address& backendAddr,
                                                                  std::span<const std::uint8_t> header);

  platform::Address BackendAddr() const override { return backendAddr_; }
  void Close() override;
  platform::Address FrontendAddr() const override { return frontendAddr_; }
  void Run(std::function<void()> done) override;

  const asio::ip::tcp::endpoint* BackendEndpoint() const override;
  std::span<const std::uint8_t> Header() const override { return header_; }
  // Logs the failure, at most once a second for a shortage, which also pauses accepting.
  void DialFailed(std::string_view call, const std::error_code& ec) override;

  struct Private;
  TCPProxy(Private, EventLoops& loops, std::size_t home, asio::ip::tcp::acceptor listener,
           platform::Address frontendAddr, platform::Address backendAddr, std::vector<std::uint8_t> header,
           std::string network, bool clientsInheritOptions);
  ~TCPProxy() override;

 private:
  asio::awaitable<void> acceptLoop(std::function<void()> done);
  // Accepts the clients waiting on the listener and hands each to a loop; an error ends the
  // turn, with the clients before it handed on.
  std::error_code acceptWaiting(bool& acceptedAny);
  // Opens the next client's backend socket unless one waits already. False when descriptors or
  // memory ran out: accepting pauses then, as a client accepted now could not be forwarded.
  bool setAsideBackendSocket();
  // The same without a word: whether a socket waits, or the endpoint needs none.
  bool openBackendSocket();
  void closeSetAsideBackendSocket();
  void handOff(AcceptedClient client);
  // On loop `loop`: starts serving the clients handed to it.
  void takeClients(std::size_t loop);
  // Serves a client with waits through the event library, as systems without a readiness set
  // of the loop's own do.
  // `backend` is the socket opened for the client's backend connection, or closed with the
  // failure of opening it in `backendOpenError`.
  asio::awaitable<void> clientLoop(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                                   std::error_code backendOpenError, std::shared_ptr<RelayList> relays);
  struct DialFailure {
    std::string_view call;
    std::error_code ec;  // no error: connected
  };
  asio::awaitable<DialFailure> dialBackend(asio::ip::tcp::socket& backend, const std::error_code& openError);
  std::string dialErrorText(std::string_view call, const std::error_code& ec) const;
  void raiseQuit();
  // Pauses accepting for a moment and logs the shortage, at most once a second.
  void noteResourceShortage(const std::string& line);
  // The same for an accept that failed by `ec`, and the text of that failure.
  void notePausedAccept(const std::error_code& ec);
  std::string acceptErrorText(const std::error_code& ec) const;

  EventLoops& loops_;
  std::size_t home_;
  asio::ip::tcp::acceptor listener_;
  asio::steady_timer pause_;
  platform::Address frontendAddr_;
  platform::Address backendAddr_;
  std::optional<asio::ip::tcp::endpoint> backendEndpoint_;
  std::vector<std::uint8_t> header_;
  std::string network_;  // "tcp4" or "tcp6"
  bool clientsInheritOptions_;  // accepted clients come with no-delay and keep-alive set
  // Per loop, the relays running there: stopping the proxy closes them on their own loop.
  std::vector<std::shared_ptr<RelayList>> relays_;
  // Per loop, the clients accepted for it and not taken up yet, and what it took last.
  std::vector<std::unique_ptr<AcceptedClients>> accepted_;
  std::vector<std::vector<AcceptedClient>> taken_;
  // On the endpoint's loop: the backend socket of the next client to accept, or -1 with the
  // errno of the last try to open it.
  int setAsideBackend_ = -1;
  int setAsideError_ = 0;
  // Until when accepting pauses because descriptors or memory ran out (steady clock ticks).
  std::atomic<std::int64_t> shortageUntil_{0};
  ShortageLogLimit shortageLog_;
};

}  // namespace farlo
