#include "farlo/tcp/relay.hpp"

#include <sys/socket.h>

#include <new>
#include <utility>

#include <asio/post.hpp>

#include "farlo/tcp/chunk_copy.hpp"
#include "farlo/tcp/linked_list.hpp"
#include "farlo/tcp/turn_budget.hpp"
#include "platform/line_logger.hpp"
#include "platform/net_error.hpp"

namespace farlo {

using asio::ip::tcp;

// A relay driven by the event library's waits, through plain completion handlers rather than
// coroutines: an idle connection then costs its two sockets, one pending wait per direction and
// this object, nothing more; a buffer is lent only while a chunk is in flight.
//
// Each direction copies until its source ends its stream, then shuts the write side of its
// destination, so the far peer sees the end while the other direction goes on (half-close).
// Any other failure, a reset above all, means a peer is gone for good and nobody is left to
// read what the other side may still send: both connections are closed at once.
class Relay {
 public:
  Relay(RelaySocket client, RelaySocket backend, std::shared_ptr<RelayList> list);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void start(std::span<const std::uint8_t> header);
  // Ends both directions; every pending wait then completes with an error and lets go.
  void CloseBoth();

 private:
  friend class RelayList;

  // Each pending wait or posted turn holds the relay; it goes when the last hold does, also when
  // a loop is torn down with holds still pending.
  class Hold {
   public:
    explicit Hold(Relay& relay) : relay_(&relay) { ++relay.holds_; }
    Hold(Hold&& other) noexcept : relay_(std::exchange(other.relay_, nullptr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (relay_ != nullptr && --relay_->holds_ == 0) delete relay_;
    }

   private:
    Relay* relay_;
  };

  class Direction {
   public:
    // `readsOnAfterSmallChunk`: whether the direction starts by reading once more after a chunk
    // smaller than the buffer, rather than taking it as all the source had and waiting.
    Direction(Relay& relay, RelaySocket& from, RelaySocket& to, bool readsOnAfterSmallChunk)
        : relay_(relay), from_(from), to_(to), readsOnAfterSmallChunk_(readsOnAfterSmallChunk) {}
    // Holds `header` to send ahead of the first chunk.
    void preload(std::span<const std::uint8_t> header);
    // Moves chunks until a side has to be waited for, the turn is over or the direction ends.
    void resume();
    void release() { copy_.Release(); }
    void waitReadable();

   private:
    void pump();
    void waitWritable();
    void sourceEnded();
    void failed(const CopyResult& result, const char* call);

    Relay& relay_;
    RelaySocket& from_;
    RelaySocket& to_;
    ChunkCopy copy_;
    bool readsOnAfterSmallChunk_;
  };

  // A direction's source ended its stream; `destination` is where that direction wrote.
  void directionEnded(RelaySocket& destination);

  std::shared_ptr<RelayList> list_;
  ListLinks<Relay> links_;
  RelaySocket client_;
  RelaySocket backend_;
  Direction toBackend_;
  Direction toClient_;
  int holds_ = 0;
  int ended_ = 0;
  bool closed_ = false;
};

void RelayList::CloseAll() {
  closed_ = true;
  for (Relay* relay = head_; relay != nullptr;) {
    Relay* next = relay->links_.next;
    relay->CloseBoth();
    relay = next;
  }
}

void RelayList::droppedForMemory(const char* call) {
  if (!memoryLog_.Allow()) return;
  platform::Log("Dropping a client of tcp/" + platform::AddressString(frontend_) + " (" + platform::SyscallCause(call, ENOMEM) + ")");
}

Relay::Relay(RelaySocket client, RelaySocket backend, std::shared_ptr<RelayList> list)
    : list_(std::move(list)),
      client_(std::move(client)),
      backend_(std::move(backend)),
      // A client that has sent a request waits for the answer: a small chunk is most often all it
      // has to say for now. A backend often ends its stream right behind its answer, and passing
      // the end on at once lets the client close sooner.
      toBackend_(*this, client_, backend_, false),
      toClient_(*this, backend_, client_, true) {
  LinkFirst<Relay, &Relay::links_>(list_->head_, *this);
  list_->ClientCame();
}

Relay::~Relay() {
  CloseBoth();
  list_->ClientLeft();
  Unlink<Relay, &Relay::links_>(list_->head_, *this);
}

void Relay::start(std::span<const std::uint8_t> header) {
  Hold hold(*this);
  if (list_->closed_) return CloseBoth();
  if (!header.empty()) toBackend_.preload(header);
  toBackend_.resume();
  // The backend has only just answered the dial and has sent nothing yet: its direction starts
  // with a wait, which also sees at once anything it has sent meanwhile.
  if (!closed_) toClient_.waitReadable();
}

void Relay::CloseBoth() {
  if (closed_) return;
  closed_ = true;
  toBackend_.release();
  toClient_.release();
  std::error_code ignored;
  client_.close(ignored);
  backend_.close(ignored);
}

void Relay::directionEnded(RelaySocket& destination) {
  // Once both streams have ended, nothing is left to do with either connection. Closing them
  // ends the second stream as a shutdown would: each socket has been read to its end, so the
  // close sends what is queued and no reset.
  if (++ended_ == 2) return CloseBoth();
  // The half-close: the far peer sees the end while the other direction goes on. An error
  // here is of no use: a socket already reset has nothing left to shut.
  ::shutdown(destination.native_handle(), SHUT_WR);
}

void Relay::Direction::preload(std::span<const std::uint8_t> header) {
  if (CopyResult loaded = copy_.Preload(header); loaded.error) failed(loaded, "write");
}

void Relay::Direction::resume() {
  if (relay_.closed_) return;
  // Memory running out in the event library's waits drops this client, not the loop.
  try {
    pump();
  } catch (const std::bad_alloc&) {
    failed(CopyResult::Failed(ENOMEM), "read");
  }
}

void Relay::Direction::pump() {
  for (int chunk = 0; chunk < kTurnBudget; ++chunk) {
    bool lookingBehindSmallChunk = false;
    if (copy_.Holding()) {
      const CopyResult drained = copy_.Drain(to_.native_handle());
      if (drained.WouldBlock()) return waitWritable();
      if (drained.error) return failed(drained, "write");
      // Waiting after a small chunk spares a read that would most likely find nothing. The
      // wait looks at the socket as it is when it starts, so it also ends at once for bytes a
      // read left behind, as an urgent byte makes it stop short of those after it.
      if (copy_.FillTookAll()) {
        if (!readsOnAfterSmallChunk_) {
          copy_.Release();
          return waitReadable();
        }
        lookingBehindSmallChunk = true;
      }
    }
    const CopyResult filled = copy_.Fill(from_.native_handle());
    if (filled.WouldBlock()) {
      // The source speaks in turns, and nothing follows right behind what it says: reading on
      // would cost a call for every chunk from now on.
      if (lookingBehindSmallChunk) readsOnAfterSmallChunk_ = false;
      copy_.Release();
      return waitReadable();
    }
    if (filled.error) return failed(filled, "read");
    if (filled.bytes == 0) return sourceEnded();
  }
  asio::post(from_.get_executor(), [hold = Hold(relay_), this] { resume(); });
}

void Relay::Direction::waitReadable() {
  from_.async_wait(RelaySocket::wait_read, [hold = Hold(relay_), this](const std::error_code& ec) {
    if (ec) return failed({0, ec}, "read");
    resume();
  });
}

void Relay::Direction::waitWritable() {
  to_.async_wait(RelaySocket::wait_write, [hold = Hold(relay_), this](const std::error_code& ec) {
    if (ec) return failed({0, ec}, "write");
    resume();
  });
}

void Relay::Direction::sourceEnded() {
  copy_.Release();
  relay_.directionEnded(to_);
}

void Relay::Direction::failed(const CopyResult& result, const char* call) {
  if (relay_.closed_) return;
  if (result.OutOfMemory()) relay_.list_->droppedForMemory(call);
  relay_.CloseBoth();
}

void StartRelay(RelaySocket client, RelaySocket backend, std::span<const std::uint8_t> header,
                std::shared_ptr<RelayList> list) {
  (new Relay(std::move(client), std::move(backend), std::move(list)))->start(header);
}

}  // namespace farlo
