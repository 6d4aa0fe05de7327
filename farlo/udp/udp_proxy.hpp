#pragma once
// The UDP forwarder of one endpoint. Every client (source address and port) gets a backend socket
// of its own, connected to the first hop, so replies can be told apart and sent back to the right
// client; a client's entry lives while its backend answers.
//
// One loop (the proxy's home) receives every client's datagrams and keeps the table; each client
// is served by one lane, a loop of its own, which sends the client's datagrams to the backend and
// its replies back. Datagrams reach a lane through a queue, in the order they came; replies leave
// through the lane's own duplicate of the listening descriptor, which only that lane touches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "farlo/core/proxy.hpp"
#include "farlo/core/resource_shortage.hpp"

namespace farlo {

// The largest UDP payload, over IPv6 (over IPv4 it is 65507): every datagram is received whole,
// and one that cannot go out whole behind the header is refused by the system, never cut.
inline constexpr std::size_t UDPBufSize = 65527;
inline constexpr std::chrono::seconds UDPConnTrackTimeout{90};

struct connTrackKey {
  std::uint64_t IPHigh = 0;
  std::uint64_t IPLow = 0;
  int Port = 0;

  bool operator==(const connTrackKey&) const = default;
};

struct connTrackKeyHash {
  std::size_t operator()(const connTrackKey& key) const noexcept;
};

// An IPv4 source fills only IPLow; an IPv6 source's 16 bytes are split in two; the zone is left out.
connTrackKey newUDPConnTrackKey(const asio::ip::udp::endpoint& source);

// Whether a receive failed because the socket was closed under it.
bool isClosedError(const std::string& errorText);

class UDPProxy final : public Proxy, public std::enable_shared_from_this<UDPProxy> {
 public:
  // Everything of one proxy (its sockets, its table, its tasks) lives on one loop, which is what
  // guards the table; `idleLimit` is how long an entry lives without a reply.
  static std::variant<std::shared_ptr<UDPProxy>, ProxyError> New(
      EventLoops& loops, const platform::Address& frontendAddr, const platform::Address& backendAddr,
      std::span<const std::uint8_t> header, std::chrono::steady_clock::duration idleLimit = UDPConnTrackTimeout);

  platform::Address BackendAddr() const override { return backendAddr_; }
  void Close() override;
  platform::Address FrontendAddr() const override { return frontendAddr_; }
  void Run(std::function<void()> done) override;

  struct Private;
  struct Lane;
  UDPProxy(Private, asio::io_context& home, asio::ip::udp::socket listener, platform::Address frontendAddr,
           platform::Address backendAddr, std::vector<std::uint8_t> header,
           std::chrono::steady_clock::duration idleLimit, std::string network,
           std::vector<std::unique_ptr<Lane>> lanes);
  ~UDPProxy() override;

 private:
  struct Flow;
  using udpConnTrackMap = std::unordered_map<connTrackKey, std::shared_ptr<Flow>, connTrackKeyHash>;

  // Each task holds the proxy through `self`, so nothing it touches can go before it ends.
  static asio::awaitable<void> receiveLoop(std::shared_ptr<UDPProxy> self, std::function<void()> done);
  static asio::awaitable<void> replyLoop(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> proxyConn);
  static asio::awaitable<bool> passOnReplies(std::shared_ptr<Flow> proxyConn, std::size_t count);
  static asio::awaitable<void> watchdog(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> proxyConn);
  struct DialFailure {
    std::string text;
    std::error_code ec;
  };
  std::variant<std::shared_ptr<Flow>, DialFailure> dialBackend(Lane& lane, const asio::ip::udp::endpoint& client,
                                                               const connTrackKey& key);
  // Home side.
  // The entry of the client `source`, opened if it has none; null when no backend socket could be
  // opened, which is logged.
  std::shared_ptr<Flow> flowFor(const asio::ip::udp::endpoint& source);
  // Waits until `lane`, which refused a datagram, has room again; false once the proxy is closed.
  asio::awaitable<bool> awaitRoom(Lane& lane);
  void publish(Lane& lane);
  void refuseCut();
  void forget(const std::shared_ptr<Flow>& proxyConn);
  // The lane for a new entry of the client `key`: the lane of its entry that ended, as long as
  // that one may still have datagrams to send, else the next in turn.
  Lane& laneFor(const connTrackKey& key);
  // Lane side.
  void drain(Lane& lane);
  bool sendRun(Lane& lane, std::size_t& next, std::size_t end);
  void retire(const std::shared_ptr<Flow>& proxyConn);

  asio::io_context& home_;
  asio::ip::udp::socket listener_;
  platform::Address frontendAddr_;
  platform::Address backendAddr_;
  udpConnTrackMap connTrackTable;  // home's own: the loop is its lock
  std::vector<std::uint8_t> header_;
  std::chrono::steady_clock::duration idleLimit_;
  std::string network_;  // "udp4" or "udp6"
  ShortageLogLimit shortageLog_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t nextLane_ = 0;  // home's own
  // Home's own: entries forgotten, alive while their lane still holds anything of theirs (only
  // watched, so that none ends on the home), and a size at which those gone are swept out.
  struct Forgotten {
    Lane* lane;
    std::weak_ptr<Flow> entry;
  };
  std::unordered_map<connTrackKey, Forgotten, connTrackKeyHash> forgotten_;
  std::size_t sweepForgottenAt_ = 64;
  asio::steady_timer roomWait_;  // home's own: what waits for a lane to take its load
};

}  // namespace farlo
