#pragma once
// Linux: a loop's own record of which of its relayed sockets are ready, kept in an epoll set of
// its own beside the event library's poller.
//
// Each socket is registered once, edge-triggered, for reading, writing and its peer's end of
// stream, and each report says what the socket had when it was made: bytes only, or also an end
// of stream, a reset or an urgent mark. So a read that took less than it could has emptied a
// socket whose last report told of bytes only, and the next read can wait for the next report:
// anything that reaches the socket after a report brings another one. The event library cannot
// offer this: it re-arms its poller before every wait, and its reports say only "ready".
//
// The whole set is one descriptor in the event library's poller, whose reports the loop takes
// in rounds and hands out. Taking them is an operation of the library's reactor, through the
// interface that Asio 1.22 has, so that the set, once emptied, is waited for again without a
// re-arm; with other versions of the library the set is not made (see Usable).

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "farlo/tcp/linked_list.hpp"

namespace farlo {

class Readiness;

// What the reports of watched sockets go to. A watcher belongs to one loop and is deleted
// through that loop's Readiness (see Retire).
class ReadinessWatcher {
 public:
  ReadinessWatcher() = default;
  ReadinessWatcher(const ReadinessWatcher&) = delete;
  ReadinessWatcher& operator=(const ReadinessWatcher&) = delete;
  virtual ~ReadinessWatcher() = default;

  // A report on the watcher's socket `side` (as given to Watch), with epoll's flags.
  virtual void Ready(unsigned side, std::uint32_t events) = 0;
  // The loop is going away: close the watched sockets and let go of what the loop holds.
  virtual void Abandon() = 0;

 private:
  friend class Readiness;
  ListLinks<ReadinessWatcher> links_;
};

class Readiness final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  // The loop's Readiness, made on first use; `context` must be an io_context.
  explicit Readiness(asio::execution_context& context);
  ~Readiness() override;

  // Whether the set could be made; if not, this loop's relays wait through the event library.
  bool Usable() const { return fd_ >= 0; }
  asio::io_context& Loop() { return static_cast<asio::io_context&>(context()); }

  // Adds `watcher` to those abandoned when the loop goes away, and takes it off again.
  void Enlist(ReadinessWatcher& watcher);
  void Delist(ReadinessWatcher& watcher);
  // Registers the socket `fd`, whose reports then go to `watcher` as `side` (0 or 1); closing
  // the socket ends its registration. Returns 0 or the errno.
  int Watch(int fd, ReadinessWatcher& watcher, unsigned side);
  // Deletes `watcher`, whose sockets are closed and which is delisted or about to be: while a
  // round of reports has been taken and not yet all handed out, only once it has, since those
  // reports may name it; the watcher must ignore them.
  void Retire(ReadinessWatcher* watcher);

  // Flags of a report that mean a socket may have something to read, or room to write.
  static constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR;
  static constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
  // Flags of a report that mean more than bytes may wait behind what a read takes.
  static constexpr std::uint32_t kNotBytesOnly = EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR;

 private:
  // The set's registration with the loop's reactor, and the operation that takes its reports.
  struct Reactor;
  // Reports taken from the set per round; more wait for the next round.
  static constexpr int kReportsPerRound = 128;

  void shutdown() override;
  // Waits for the next round of reports.
  void AwaitReports();
  // Hands out `count` reports of a round.
  void HandOut(const epoll_event* reports, int count);

  int fd_ = -1;
  std::unique_ptr<Reactor> reactor_;
  ReadinessWatcher* watchers_ = nullptr;
  bool awaiting_ = false;
  bool reportsTaken_ = false;
  std::vector<ReadinessWatcher*> retired_;
};

}  // namespace farlo
