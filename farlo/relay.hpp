#pragma once
// The relay of one TCP client: bytes copied both ways between the client's connection and its
// backend connection, each direction on its own, until both have ended or the proxy stops.

#include <atomic>
#include <cstddef>
#include <memory>

#include <asio/ip/tcp.hpp>

namespace farlo {

class Relay;

// The live relays of one proxy on one loop. Only that loop changes it, so stopping the proxy is
// a walk over the list there, with no state kept per relay beyond two list links; its size can
// be read from anywhere, to see how busy the loop is.
class RelayList {
 public:
  RelayList() = default;
  RelayList(const RelayList&) = delete;
  RelayList& operator=(const RelayList&) = delete;

  // Closes both connections of every relay on the list, and of every relay started on it from
  // now on.
  void CloseAll();
  // How many relays are on the list; from any thread, a moment's view.
  std::size_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  friend class Relay;
  Relay* head_ = nullptr;
  bool closed_ = false;
  std::atomic<std::size_t> size_{0};
};

// Relays `client` and `backend` (both on the same loop as `list`, both non-blocking) until both
// directions have ended or `list` is closed, then closes them. Each direction, once its source
// ends or either side fails, shuts the write side of its destination (and, after a failure, the
// read side of its source), so the other direction goes on (half-close). The relay keeps its
// list, and nothing else of the proxy, alive.
void StartRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend, std::shared_ptr<RelayList> list);

// From now on, relays copy through user-space buffers even where the kernel could splice, so
// that tests cover the path other systems take. For test programs only.
void UseBufferCopyOnly();

}  // namespace farlo
