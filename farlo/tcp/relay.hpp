#pragma once
// The relay of one TCP client: bytes copied both ways between the client's connection and its
// backend connection, each direction on its own, until both have ended or the proxy stops.
// Each direction, once its source ends or either side fails, shuts the write side of its
// destination (and, after a failure, the read side of its source), so the other direction goes
// on (half-close); once both have ended, both connections are closed.

#include <atomic>
#include <cstddef>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "farlo/tcp/linked_list.hpp"

namespace farlo {

class RelayList;

// What a RelayList holds of a relay, whichever way the relay learns that its sockets are ready.
class ListedRelay {
 public:
  ListedRelay(const ListedRelay&) = delete;
  ListedRelay& operator=(const ListedRelay&) = delete;

  // Closes both connections; the relay then ends as after a failure, on its own.
  virtual void CloseBoth() = 0;

 protected:
  explicit ListedRelay(std::shared_ptr<RelayList> list);
  ~ListedRelay();
  // Whether the list was closed before this relay started: it must close at once.
  bool ListClosed() const;

 private:
  friend class RelayList;
  std::shared_ptr<RelayList> list_;
  ListLinks<ListedRelay> links_;
};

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
  friend class ListedRelay;
  ListedRelay* head_ = nullptr;
  bool closed_ = false;
  std::atomic<std::size_t> size_{0};
};

// Relays `client` and `backend` (both on the same loop as `list`, both non-blocking) with a wait
// for readiness through the event library before each move, until both directions have ended or
// `list` is closed, then closes them. The relay keeps its list, and nothing else of the proxy,
// alive.
void StartRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend, std::shared_ptr<RelayList> list);

// From now on, relays wait through the event library and copy through user-space buffers even
// where the system offers better, so that tests cover the path other systems take. For test
// programs only.
void UsePortableRelayOnly();
bool PortableRelayOnly();

}  // namespace farlo
