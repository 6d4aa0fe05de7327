#pragma once
// The UDP forwarder of one endpoint. Every client (source address and port) gets a backend socket
// of its own, connected to the first hop, so replies can be told apart and sent back to the right
// client; a client's entry lives while its backend answers.
//
// An endpoint is served by shards, one per loop it uses: each shard has a listening socket bound to
// the endpoint's address, its own table, its clients' backend sockets and every task that serves
// them, all on its loop. The loop is what guards the table, and a loop without traffic sleeps.
// Where the system can share one address among a group of sockets by a hash of each client's
// address (Linux), a busy endpoint is spread over several loops; a client always lands on the
// same socket, so its datagrams leave in the order they came. Elsewhere an endpoint has one
// listening shard, and each client gets a shard of its own on one of half the loops: a socket
// bound to the endpoint's port and connected to the client, which the system prefers for that
// client's datagrams.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "farlo/core/proxy.hpp"
#include "farlo/core/resource_shortage.hpp"
#include "farlo/udp/datagram_send.hpp"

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

struct UDPProxyOptions {
  // How long an entry lives without a reply.
  std::chrono::steady_clock::duration idleLimit = UDPConnTrackTimeout;
  // How datagrams leave, in both directions: the system's send, unless a test stands in for it.
  DatagramSender send = SendDatagrams;
  // How long a client's own socket stays once it has no entry and the client has sent nothing.
  std::chrono::steady_clock::duration clientSocketIdleLimit = UDPConnTrackTimeout;
};

class UDPProxy final : public Proxy, public std::enable_shared_from_this<UDPProxy> {
 public:
  static std::variant<std::shared_ptr<UDPProxy>, ProxyError> New(EventLoops& loops,
                                                                 const platform::Address& frontendAddr,
                                                                 const platform::Address& backendAddr,
                                                                 std::span<const std::uint8_t> header,
                                                                 UDPProxyOptions options = {});

  platform::Address BackendAddr() const override { return backendAddr_; }
  void Close() override;
  platform::Address FrontendAddr() const override { return frontendAddr_; }
  void Run(std::function<void()> done) override;

  struct Private;
  struct Shard;
  UDPProxy(Private, EventLoops& loops, std::vector<std::shared_ptr<Shard>> shards, bool clientSockets,
           platform::Address frontendAddr, platform::Address backendAddr, std::vector<std::uint8_t> header,
           UDPProxyOptions options, std::string network);
  ~UDPProxy() override;

 private:
  struct Entry;
  struct Received;

  // Each task holds the proxy through `self`, so nothing it touches, its shard included, can go
  // before it ends.
  static asio::awaitable<void> receiveLoop(std::shared_ptr<UDPProxy> self, std::shared_ptr<Shard> shard);
  // Ends a client's own socket once it has no entry and its client has been silent for the limit.
  static asio::awaitable<void> silenceWatch(std::shared_ptr<UDPProxy> self, std::shared_ptr<Shard> own);
  // Sends on what the listener's loop passed on to a client's own socket; true once the socket
  // may be read, false once it is closed.
  asio::awaitable<bool> sendHandedOver(Shard& own);
  // Passes the backend's replies on to the entry's client until the entry ends.
  static asio::awaitable<void> replyLoop(std::shared_ptr<UDPProxy> self, std::shared_ptr<Entry> entry);
  // Ends the entry once no reply came before its deadline.
  static asio::awaitable<void> watchdog(std::shared_ptr<UDPProxy> self, std::shared_ptr<Entry> entry);
  // Sends `received` on to the backend, in order; false once the proxy is closed.
  asio::awaitable<bool> forward(Shard& shard, std::span<Received> received);
  // Sends one client's `run` to its backend in one go: the number of datagrams done with, all
  // of them unless `ec` says why the next one was not sent.
  std::size_t sendRun(Entry& entry, std::span<const Received> run, std::error_code& ec);
  // Sends `count` replies of the loop's reply batch to the client; false when the entry ends.
  asio::awaitable<bool> passOnReplies(Entry& entry, std::size_t count);

  // The entry of the client `source` (`key` is its key), opened if it has none; null when no
  // backend socket could be opened, which is logged.
  std::shared_ptr<Entry> entryFor(Shard& shard, const asio::ip::udp::endpoint& source, const connTrackKey& key);
  std::shared_ptr<Entry> openEntry(Shard& shard, const asio::ip::udp::endpoint& source, const connTrackKey& key);
  void forget(const std::shared_ptr<Entry>& entry);
  // The socket of its own that the client `source` of the listener's shard is served by, opened
  // if it has none; null when it is served by the listener, as it is while it has an entry there
  // or when no socket of its own can be had.
  std::shared_ptr<Shard> clientSocketFor(Shard& listener, const asio::ip::udp::endpoint& source,
                                         const connTrackKey& key);
  std::shared_ptr<Shard> openClientSocket(Shard& listener, const asio::ip::udp::endpoint& source);
  // Passes `run`, datagrams of the client of `own` that reached the listener, on to its loop.
  void handOver(const std::shared_ptr<Shard>& own, std::span<const Received> run);
  // Lets the first `count` client sockets of the listener's shard be read.
  void letTakeOver(Shard& listener, std::size_t count);
  // Closes a shard's sockets, on its loop, and every client socket a listener's shard made.
  void closeShard(Shard& shard);
  // Closes a client's own socket, on its loop, and has its listener's shard forget it.
  void endClientSocket(const std::shared_ptr<Shard>& own);
  // Called by each shard's receive task as it ends; the last one runs `done_`.
  void shardStopped();
  void logDialFailure(std::string_view call, const std::error_code& ec);
  void logWriteFailure(const std::string& errorText);
  // A send from `from` to `to` that found the system short of buffers; at most one line a second
  // says so.
  void logShortage(std::string_view network, const platform::Address& from, const platform::Address& to,
                   const std::error_code& ec);

  EventLoops& loops_;
  std::vector<std::shared_ptr<Shard>> shards_;  // the listeners' shards
  bool clientSockets_;  // whether each client gets a socket of its own
  platform::Address frontendAddr_;  // the one address of every shard's listener
  platform::Address backendAddr_;
  std::vector<std::uint8_t> header_;
  UDPProxyOptions options_;
  std::string network_;  // "udp4" or "udp6"
  ShortageLogLimit shortageLog_;  // one for the endpoint, whichever shard logs
  std::function<void()> done_;
  std::atomic<std::size_t> running_{0};  // shards, client sockets' included, whose receive task has not ended
};

}  // namespace farlo
