#include "farlo/tcp/ready_relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/post.hpp>

#include "farlo/tcp/ask_connected.hpp"
#include "farlo/tcp/chunk_copy.hpp"
#include "farlo/tcp/half_close.hpp"
#include "farlo/tcp/relay_hold.hpp"
#include "farlo/tcp/relay_turn.hpp"

namespace farlo {

namespace {

class ReadyRelay final : public ListedRelay, public ReadinessWatcher {
 public:
  ReadyRelay(Readiness& readiness, const AcceptedClient& accepted, std::shared_ptr<RelayList> list,
             std::shared_ptr<BackendDial> dial);
  ~ReadyRelay() override;

  int start();
  void Ready(unsigned side, std::uint32_t events) override;
  void Abandon() override { CloseBoth(); }
  // Ends both directions and closes both sockets at once.
  void CloseBoth() override;
  void Held() { ++holds_; }
  void LetGo();

 private:
  enum Side : unsigned { kClient = 0, kBackend = 1 };

  // One of the relay's sockets, with what its reports told since it was last found empty or full.
  struct Socket {
    int fd = -1;
    bool readable = true;
    bool writable = true;
    // The last report that told of something to read told of bytes only (see readiness.hpp).
    // Before the first report it holds too: a socket is watched before its first read, and
    // whatever it had then, beyond bytes, is told by the report that its watch brings.
    bool bytesOnly = true;
  };

  // The open sockets hold the relay too. It goes only once the round of reports under way, which
  // may still name it, is over.
  using Hold = RelayHold<ReadyRelay>;

  class Direction {
   public:
    Direction(ReadyRelay& relay, Socket& from, Socket& to) : relay_(relay), from_(from), to_(to), copy_(true) {}
    // Moves chunks, unless the direction has ended or waits for its posted turn, until a side has
    // nothing to give or no room, as its reports last told, or the direction ends. A report that
    // changes that resumes it.
    void resume() {
      if (!ended_ && !turnPosted_) pump();
    }
    void preload(std::span<const std::uint8_t> bytes) { copy_.Preload(bytes); }
    // Ends the direction without a word to either side, as both sockets are about to close.
    void stop();

   private:
    void pump();
    // `sourceEnded`: the source ended its stream, rather than a side failing.
    void end(bool sourceEnded);

    ReadyRelay& relay_;
    Socket& from_;
    Socket& to_;
    ChunkCopy copy_;
    bool ended_ = false;
    bool turnPosted_ = false;
  };

  void dial();
  void askConnected();
  void connected();
  void dialFailed(std::string_view call, int error);
  // Whether the direction ending now is the second one.
  bool lastDirection() const { return ended_ == 1; }
  void directionEnded();

  Readiness& readiness_;
  Socket client_;
  Socket backend_;
  Direction toBackend_;
  Direction toClient_;
  std::shared_ptr<BackendDial> dial_;  // until the backend has answered
  int backendOpenError_;               // why there is no backend socket, if there is none
  int holds_ = 1;                      // the open sockets' hold, let go when they close
  int ended_ = 0;
  bool connecting_ = true;
  bool closed_ = false;
};

ReadyRelay::ReadyRelay(Readiness& readiness, const AcceptedClient& accepted, std::shared_ptr<RelayList> list,
                       std::shared_ptr<BackendDial> dial)
    : ListedRelay(std::move(list)),
      readiness_(readiness),
      toBackend_(*this, client_, backend_),
      toClient_(*this, backend_, client_),
      dial_(std::move(dial)),
      backendOpenError_(accepted.backendError) {
  client_.fd = accepted.client;
  backend_.fd = accepted.backend;
  readiness_.Enlist(*this);
}

ReadyRelay::~ReadyRelay() {
  readiness_.Delist(*this);
  if (client_.fd >= 0) ::close(client_.fd);
  if (backend_.fd >= 0) ::close(backend_.fd);
}

void ReadyRelay::LetGo() {
  if (--holds_ == 0) readiness_.Retire(this);
}

int ReadyRelay::start() {
  Hold hold(*this);
  if (const int error = readiness_.Watch(client_.fd, *this, kClient)) {
    CloseBoth();
    return error;
  }
  if (ListClosed()) {
    CloseBoth();
    return 0;
  }
  dial();
  return 0;
}

void ReadyRelay::dial() {
  const asio::ip::tcp::endpoint* endpoint = dial_->BackendEndpoint();
  if (endpoint == nullptr) return dialFailed("connect", EINVAL);
  if (backend_.fd < 0) return dialFailed("socket", backendOpenError_);
  const bool v6 = endpoint->protocol() == asio::ip::tcp::v6();
  const int off = 0;
  const int on = 1;
  // An IPv6 backend socket also reaches IPv4-mapped peers. Keep-alive stays off, as a new socket
  // has it.
  if (v6) ::setsockopt(backend_.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(backend_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int error = AskConnected(backend_.fd, *endpoint);
  if (error != 0 && error != EINPROGRESS && error != EALREADY) return dialFailed("connect", error);
  // Watched once the connection is under way, so the first report is of its outcome.
  if (const int watchError = readiness_.Watch(backend_.fd, *this, kBackend)) return dialFailed("socket", watchError);
  if (error == 0) return connected();
  // A nearby backend has often answered before the first call returns, so it is asked once more
  // before its report is waited for.
  askConnected();
}

void ReadyRelay::askConnected() {
  const int error = AskConnected(backend_.fd, *dial_->BackendEndpoint());
  if (error == 0) return connected();
  if (error != EINPROGRESS && error != EALREADY) dialFailed("connect", error);
}

void ReadyRelay::connected() {
  connecting_ = false;
  // The header goes out before the first byte of the client, from the direction that copies it.
  if (const auto header = dial_->Header(); !header.empty()) toBackend_.preload(header);
  dial_.reset();
  toBackend_.resume();
  toClient_.resume();
}

void ReadyRelay::dialFailed(std::string_view call, int error) {
  dial_->DialFailed(call, std::error_code(error, asio::system_category()));
  CloseBoth();
}

void ReadyRelay::Ready(unsigned side, std::uint32_t events) {
  if (closed_) return;
  Socket& socket = side == kClient ? client_ : backend_;
  const bool readable = (events & Readiness::kReadable) != 0;
  const bool writable = (events & Readiness::kWritable) != 0;
  if (readable) {
    socket.readable = true;
    socket.bytesOnly = (events & Readiness::kNotBytesOnly) == 0;
  }
  if (writable) socket.writable = true;
  if (connecting_) {
    if (side == kBackend && writable) askConnected();
    return;
  }
  if (readable) (side == kClient ? toBackend_ : toClient_).resume();
  if (writable) (side == kClient ? toClient_ : toBackend_).resume();
}

void ReadyRelay::CloseBoth() {
  if (closed_) return;
  closed_ = true;
  toBackend_.stop();
  toClient_.stop();
  ::close(client_.fd);
  client_.fd = -1;
  if (backend_.fd >= 0) ::close(backend_.fd);
  backend_.fd = -1;
  LetGo();  // may delete the relay: nothing of it is touched after
}

void ReadyRelay::directionEnded() {
  if (++ended_ == 2) CloseBoth();
}

void ReadyRelay::Direction::pump() {
  for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
    if (copy_.Holding()) {
      if (!to_.writable) return;
      const int error = copy_.Drain(to_.fd);
      if (error == EAGAIN || error == EWOULDBLOCK) {
        to_.writable = false;
        return;
      }
      if (error != 0) return end(false);
    }
    if (!from_.readable) return copy_.Release();
    const auto n = copy_.Fill(from_.fd);
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      from_.readable = false;
      return copy_.Release();
    }
    if (n <= 0) return end(n == 0);
    // A read that took less than it could emptied a socket that had only bytes to give: whatever
    // comes next brings a report. Otherwise the next read finds out what stood behind it.
    if (from_.bytesOnly && copy_.ShortFillEmptiesSource() && static_cast<std::size_t>(n) < copy_.Capacity()) {
      from_.readable = false;
    }
  }
  turnPosted_ = true;
  asio::post(relay_.readiness_.Loop(), [hold = Hold(relay_), this] {
    turnPosted_ = false;
    resume();
  });
}

void ReadyRelay::Direction::end(bool sourceEnded) {
  ended_ = true;
  // The last direction to end is followed at once by closing both sockets, which ends the
  // destination's stream just as shutting it would.
  if (!relay_.lastDirection()) HalfClose(from_.fd, to_.fd, sourceEnded);
  copy_.Release();
  relay_.directionEnded();
}

void ReadyRelay::Direction::stop() {
  ended_ = true;
  copy_.Release();
}

}  // namespace

int ServeReady(Readiness& readiness, const AcceptedClient& accepted, std::shared_ptr<RelayList> list,
               std::shared_ptr<BackendDial> dial) {
  return (new ReadyRelay(readiness, accepted, std::move(list), std::move(dial)))->start();
}

}  // namespace farlo
