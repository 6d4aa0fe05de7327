#include "farlo/tcp/relay.hpp"

#include <atomic>
#include <cerrno>
#include <utility>

#include <asio/post.hpp>

#include "farlo/tcp/chunk_copy.hpp"
#include "farlo/tcp/half_close.hpp"
#include "farlo/tcp/relay_hold.hpp"
#include "farlo/tcp/relay_turn.hpp"

namespace farlo {

using asio::ip::tcp;

namespace {

std::atomic<bool> portableRelayOnly{false};

}  // namespace

void UsePortableRelayOnly() { portableRelayOnly.store(true, std::memory_order_relaxed); }
bool PortableRelayOnly() { return portableRelayOnly.load(std::memory_order_relaxed); }

ListedRelay::ListedRelay(std::shared_ptr<RelayList> list) : list_(std::move(list)) {
  LinkFirst<ListedRelay, &ListedRelay::links_>(list_->head_, *this);
  list_->size_.fetch_add(1, std::memory_order_relaxed);
}

ListedRelay::~ListedRelay() {
  list_->size_.fetch_sub(1, std::memory_order_relaxed);
  Unlink<ListedRelay, &ListedRelay::links_>(list_->head_, *this);
}

bool ListedRelay::ListClosed() const { return list_->closed_; }

void RelayList::CloseAll() {
  closed_ = true;
  for (ListedRelay* relay = head_; relay != nullptr;) {
    ListedRelay* next = relay->links_.next;  // closing may end the relay at once
    relay->CloseBoth();
    relay = next;
  }
}

namespace {

// A relay driven by the event library's waits, through plain completion handlers rather than
// coroutines: an idle connection then costs its two sockets, one pending wait per direction and
// this object, nothing more.
class Relay final : public ListedRelay {
 public:
  Relay(tcp::socket client, tcp::socket backend, std::shared_ptr<RelayList> list);
  ~Relay();

  void start();
  // Closing makes every pending wait complete with an error, which ends both directions.
  void CloseBoth() override;
  void Held() { ++holds_; }
  void LetGo() {
    if (--holds_ == 0) delete this;
  }

 private:
  using Hold = RelayHold<Relay>;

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

    Relay& relay_;
    tcp::socket& from_;
    tcp::socket& to_;
    ChunkCopy copy_;
    // The last fill took less than it could: the source had nothing more then, so the next
    // move is a wait rather than a read that would come back empty.
    bool sourceEmptied_ = false;
  };

  // Whether the direction ending now is the second one.
  bool lastDirection() const { return ended_ == 1; }
  void directionEnded();

  tcp::socket client_;
  tcp::socket backend_;
  Direction toBackend_;
  Direction toClient_;
  int holds_ = 0;
  int ended_ = 0;
};

Relay::Relay(tcp::socket client, tcp::socket backend, std::shared_ptr<RelayList> list)
    : ListedRelay(std::move(list)),
      client_(std::move(client)),
      backend_(std::move(backend)),
      toBackend_(*this, client_, backend_),
      toClient_(*this, backend_, client_) {}

Relay::~Relay() { CloseBoth(); }

void Relay::start() {
  Hold hold(*this);
  if (ListClosed()) CloseBoth();
  toBackend_.pump();
  toClient_.pump();
}

void Relay::CloseBoth() {
  std::error_code ignored;
  client_.close(ignored);
  backend_.close(ignored);
}

void Relay::directionEnded() {
  if (++ended_ == 2) CloseBoth();
}

Relay::Direction::Direction(Relay& relay, tcp::socket& from, tcp::socket& to)
    : relay_(relay), from_(from), to_(to), copy_(!PortableRelayOnly()) {}

void Relay::Direction::pump() {
  for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
    if (copy_.Holding()) {
      int error = copy_.Drain(to_.native_handle());
      if (error == EAGAIN || error == EWOULDBLOCK) return waitWritable();
      if (error != 0) return end();
      if (sourceEmptied_) {
        copy_.Release();
        return waitReadable();
      }
    }
    auto n = copy_.Fill(from_.native_handle());
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      copy_.Release();
      return waitReadable();
    }
    if (n <= 0) return end(n == 0);
    sourceEmptied_ = static_cast<std::size_t>(n) < copy_.Capacity();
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
  if (!relay_.lastDirection()) HalfClose(from_.native_handle(), to_.native_handle(), sourceEnded);
  copy_.Release();
  relay_.directionEnded();
}

}  // namespace

void StartRelay(tcp::socket client, tcp::socket backend, std::shared_ptr<RelayList> list) {
  (new Relay(std::move(client), std::move(backend), std::move(list)))->start();
}

}  // namespace farlo
