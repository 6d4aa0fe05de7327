#pragma once
// The relay of one TCP client: bytes copied both ways between the client's connection and its
// backend connection, each direction on its own, until both have ended or the proxy stops.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "farlo/core/resource_shortage.hpp"
#include "platform/ip_address.hpp"

namespace farlo {

class Relay;

// A client's or backend's connection. Bound to its loop's own executor type rather than the
// general one, which a socket would carry by value and an idle connection would pay for.
using RelaySocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// The live relays of one proxy on one loop. Only that loop changes it, so stopping the proxy is
// a walk over the list there, with no state kept per relay beyond two list links. How many
// clients the loop serves can be read from anywhere, to see how busy it is.
class RelayList {
 public:
  // `frontend`: the proxy's bound address, for log lines.
  explicit RelayList(platform::Address frontend) : frontend_(std::move(frontend)) {}
  RelayList(const RelayList&) = delete;
  RelayList& operator=(const RelayList&) = delete;

  // Closes both connections of every relay on the list, and of every relay started on it from
  // now on.
  void CloseAll();

  // The clients accepted on this loop and not let go yet, relayed or still dialling; a moment's
  // view from any thread.
  std::size_t Clients() const { return clients_.load(std::memory_order_relaxed); }
  void ClientCame() { clients_.fetch_add(1, std::memory_order_relaxed); }
  void ClientLeft() { clients_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  friend class Relay;
  // A relay of this list ended because memory ran out; logged at most once a second.
  void droppedForMemory(const char* call);

  platform::Address frontend_;
  Relay* head_ = nullptr;
  bool closed_ = false;
  ShortageLogLimit memoryLog_;
  std::atomic<std::size_t> clients_{0};
};

// Relays `client` and `backend` (both on the same loop as `list`, both non-blocking, the backend
// connected) until both directions have ended or `list` is closed, then closes them. `header`
// goes to the backend ahead of the client's bytes; it is copied before this returns. The relay
// keeps its list, and nothing else of the proxy, alive, and counts as the list's client until
// it ends.
void StartRelay(RelaySocket client, RelaySocket backend, std::span<const std::uint8_t> header,
                std::shared_ptr<RelayList> list);

}  // namespace farlo
