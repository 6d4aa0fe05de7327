#include "farlo/relay.hpp"

#include <atomic>
#include <cerrno>
#include <utility>

#include <asio/post.hpp>

#include "farlo/buffer_copy.hpp"
#if defined(__linux__)
#include "farlo/splice_copy.hpp"
#endif

namespace farlo {

using asio::ip::tcp;

namespace {

// Chunks a direction moves before letting the other relays of its loop have a turn.
constexpr int kChunksPerTurn = 16;

std::atomic<bool> bufferCopyOnly{false};

}  // namespace

void UseBufferCopyOnly() { bufferCopyOnly.store(true, std::memory_order_relaxed); }

// A relay is driven by plain completion handlers rather than coroutines: an idle connection then
// costs its two sockets, one pending wait per direction and this object, nothing more.
class Relay {
 public:
  Relay(tcp::socket client, tcp::socket backend, std::shared_ptr<RelayList> list);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  void start();
  // Closing makes every pending wait complete with an error, which ends both directions.
  void closeBoth();

 private:
  friend class RelayList;

  // What a pending wait or a posted turn holds: the relay goes when its last hold does, also when
  // a loop is torn down with waits still pending.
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
    Direction(Relay& relay, tcp::socket& from, tcp::socket& to);
    // Moves chunks until a side has to be waited for or the direction ends.
    void pump();

   private:
    void waitReadable();
    void waitWritable();
    // `sourceEnded`: the source ended its stream, rather than a side failing.
    void end(bool sourceEnded = false);
    void choosePath();
    std::ptrdiff_t fill();
    int drain();
    bool holding() const;
    std::size_t capacity() const;
    void release();

    Relay& relay_;
    tcp::socket& from_;
    tcp::socket& to_;
    BufferCopy buffer_;
#if defined(__linux__)
    // Small chunks go through the buffer: for them two splices cost more than a copy. A chunk
    // that fills the buffer marks a bulk flow, which splices until its chunks get small again.
    SpliceCopy splice_;
    bool spliceable_;
    bool spliced_ = false;
#endif
    // The last fill took less than it could: the source had nothing more then, so the next
    // move is a wait rather than a read that would come back empty.
    bool sourceEmptied_ = false;
    bool lastFillFull_ = false;  // the last fill took at least a whole buffer
  };

  // Whether the direction ending now is the second one.
  bool lastDirection() const { return ended_ == 1; }
  void directionEnded();

  tcp::socket client_;
  tcp::socket backend_;
  Direction toBackend_;
  Direction toClient_;
  std::shared_ptr<RelayList> list_;
  Relay* prev_ = nullptr;
  Relay* next_ = nullptr;
  int holds_ = 0;
  int ended_ = 0;
};

Relay::Relay(tcp::socket client, tcp::socket backend, std::shared_ptr<RelayList> list)
    : client_(std::move(client)),
      backend_(std::move(backend)),
      toBackend_(*this, client_, backend_),
      toClient_(*this, backend_, client_),
      list_(std::move(list)) {
  next_ = list_->head_;
  if (next_ != nullptr) next_->prev_ = this;
  list_->head_ = this;
  list_->size_.fetch_add(1, std::memory_order_relaxed);
}

Relay::~Relay() {
  list_->size_.fetch_sub(1, std::memory_order_relaxed);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    list_->head_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  closeBoth();
}

void Relay::start() {
  Hold hold(*this);
  if (list_->closed_) closeBoth();
  toBackend_.pump();
  toClient_.pump();
}

void Relay::closeBoth() {
  std::error_code ignored;
  client_.close(ignored);
  backend_.close(ignored);
}

void Relay::directionEnded() {
  if (++ended_ == 2) closeBoth();
}

Relay::Direction::Direction(Relay& relay, tcp::socket& from, tcp::socket& to)
    : relay_(relay),
      from_(from),
      to_(to)
#if defined(__linux__)
      ,
      spliceable_(!bufferCopyOnly.load(std::memory_order_relaxed))
#endif
{
}

void Relay::Direction::pump() {
  for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
    if (holding()) {
      int error = drain();
      if (error == EAGAIN || error == EWOULDBLOCK) return waitWritable();
      if (error != 0) return end();
      choosePath();
      if (sourceEmptied_) {
        release();
        return waitReadable();
      }
    }
    auto n = fill();
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      release();
      return waitReadable();
    }
    if (n <= 0) return end(n == 0);
    sourceEmptied_ = static_cast<std::size_t>(n) < capacity();
    lastFillFull_ = static_cast<std::size_t>(n) >= BufferCopy::Capacity();
  }
  asio::post(from_.get_executor(), [hold = Hold(relay_), this] { pump(); });
}

void Relay::Direction::waitReadable() {
  from_.async_wait(tcp::socket::wait_read, [hold = Hold(relay_), this](const std::error_code& ec) {
    if (ec) return end();
    pump();
  });
}

void Relay::Direction::waitWritable() {
  to_.async_wait(tcp::socket::wait_write, [hold = Hold(relay_), this](const std::error_code& ec) {
    if (ec) return end();
    pump();
  });
}

void Relay::Direction::end(bool sourceEnded) {
  // The last direction to end is followed at once by closing both sockets, which ends the
  // destination's stream just as shutting it would.
  if (!relay_.lastDirection()) {
    std::error_code ignored;
    // A source that ended its stream can deliver nothing more, so shutting its read side would
    // change nothing; the destination's write side is shut either way (half-close).
    if (!sourceEnded) from_.shutdown(tcp::socket::shutdown_receive, ignored);
    to_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  release();
  relay_.directionEnded();
}

void Relay::Direction::choosePath() {
#if defined(__linux__)
  const bool splice = spliceable_ && lastFillFull_;
  if (splice == spliced_) return;
  release();  // nothing is held between chunks
  spliced_ = splice;
#endif
}

std::ptrdiff_t Relay::Direction::fill() {
  // A closed socket reads as -1, which fails the call rather than touching a reused descriptor.
#if defined(__linux__)
  if (spliced_) {
    auto n = splice_.Fill(from_.native_handle());
    if (!SpliceCopy::Unsupported(n)) return n;
    splice_.Release();
    spliceable_ = spliced_ = false;
  }
#endif
  return buffer_.Fill(from_.native_handle());
}

int Relay::Direction::drain() {
#if defined(__linux__)
  if (spliced_) return splice_.Drain(to_.native_handle());
#endif
  return buffer_.Drain(to_.native_handle());
}

bool Relay::Direction::holding() const {
#if defined(__linux__)
  if (spliced_) return splice_.Holding();
#endif
  return buffer_.Holding();
}

std::size_t Relay::Direction::capacity() const {
#if defined(__linux__)
  if (spliced_) return splice_.Capacity();
#endif
  return BufferCopy::Capacity();
}

void Relay::Direction::release() {
#if defined(__linux__)
  if (spliced_) return splice_.Release();
#endif
  buffer_.Release();
}

void RelayList::CloseAll() {
  closed_ = true;
  for (Relay* relay = head_; relay != nullptr; relay = relay->next_) relay->closeBoth();
}

void StartRelay(tcp::socket client, tcp::socket backend, std::shared_ptr<RelayList> list) {
  (new Relay(std::move(client), std::move(backend), std::move(list)))->start();
}

}  // namespace farlo
