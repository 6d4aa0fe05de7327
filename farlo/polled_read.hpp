#pragma once
// A read from a TCP socket that its loop's poller carries out once the socket is readable.
//
// A wait for readability followed by a read costs the poller a re-arm per wait, since it cannot
// know whether the last read left anything behind. A polled read tells it: a read after which the
// system reported nothing left (no bytes, no end of stream still to read) left the socket
// drained, and the next read is queued without a system call, because the poller's
// edge-triggered registration reports the next bytes. Any other read is tried again at once.
//
// This reaches into the event library's reactor, through the interface that Asio 1.22 has. Other
// versions of the library, other pollers, and a read made portable on purpose take the portable
// way: a wait for readability, then the read.

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/version.hpp>

#if ASIO_VERSION / 100 == 1022 && !defined(ASIO_HAS_IOCP) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define FARLO_POLLED_READ_BY_REACTOR 1
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#endif

namespace farlo {

// `Reader` gives the read and takes its outcome, both on the socket's loop:
//   std::ptrdiff_t readFrom(int fd, bool& drained);
//       One read: its count, 0 at the end of the stream, or -errno (-EAGAIN: nothing there).
//       `drained`: the system reported that nothing was left behind it.
//   void readDone(std::ptrdiff_t result);
//       The read's result, or -errno if the socket failed or was closed before it was read.
//   void readDropped();
//       The loop went away with the read still pending.
// A reader has at most one read pending and outlives it; so does the socket.
template <class Reader>
class PolledRead
#if defined(FARLO_POLLED_READ_BY_REACTOR)
    : asio::detail::reactor_op
#endif
{
 public:
  // `portable`: always wait, then read, whatever the event library could do.
  PolledRead(Reader& reader, bool portable)
#if defined(FARLO_POLLED_READ_BY_REACTOR)
      : reactor_op(std::error_code(), &PolledRead::perform, &PolledRead::complete),
        reader_(reader),
        portable_(portable) {
  }
#else
      : reader_(reader) {
    static_cast<void>(portable);
  }
#endif
  PolledRead(const PolledRead&) = delete;
  PolledRead& operator=(const PolledRead&) = delete;

  void Start(asio::ip::tcp::socket& socket) {
#if defined(FARLO_POLLED_READ_BY_REACTOR)
    if (!portable_) return startByReactor(socket);
#endif
    startPortably(socket);
  }

 private:
  static bool WouldBlock(std::ptrdiff_t result) { return result == -EAGAIN || result == -EWOULDBLOCK; }

  // Tells the reader when a pending wait is dropped unrun, as when its loop goes away.
  class PendingWait {
   public:
    explicit PendingWait(PolledRead& read) : read_(&read) {}
    PendingWait(PendingWait&& other) noexcept : read_(std::exchange(other.read_, nullptr)) {}
    PendingWait(const PendingWait&) = delete;
    PendingWait& operator=(const PendingWait&) = delete;
    PendingWait& operator=(PendingWait&&) = delete;
    ~PendingWait() {
      if (read_ != nullptr) read_->reader_.readDropped();
    }
    PolledRead& take() { return *std::exchange(read_, nullptr); }

   private:
    PolledRead* read_;
  };

  void startPortably(asio::ip::tcp::socket& socket) {
    bool drained = false;
    const auto result = reader_.readFrom(socket.native_handle(), drained);
    if (!WouldBlock(result)) {
      asio::post(socket.get_executor(), [pending = PendingWait(*this), result]() mutable {
        pending.take().reader_.readDone(result);
      });
      return;
    }
    socket.async_wait(asio::ip::tcp::socket::wait_read,
                      [pending = PendingWait(*this), &socket](const std::error_code& ec) mutable {
                        PolledRead& read = pending.take();
                        if (ec) return read.reader_.readDone(-ec.value());
                        read.startPortably(socket);
                      });
  }

#if defined(FARLO_POLLED_READ_BY_REACTOR)
  using Reactor = asio::detail::reactor;

  // The socket's registration with its reactor is kept by the socket object, out of public view.
  struct SocketInternals : asio::ip::tcp::socket {
    static constexpr auto kImpl = &SocketInternals::impl_;
  };

  void startByReactor(asio::ip::tcp::socket& socket) {
    auto& impl = (socket.*SocketInternals::kImpl).get_implementation();
    if (reactor_ == nullptr) {
      reactor_ = &asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
    }
    fd_ = impl.socket_;
    ec_ = std::error_code();
    result_ = -ECANCELED;
    reactor_->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, this, true, true);
  }

  static status perform(reactor_op* base) {
    auto* self = static_cast<PolledRead*>(base);
    bool drained = false;
    self->result_ = self->reader_.readFrom(self->fd_, drained);
    if (WouldBlock(self->result_)) return not_done;
    return drained ? done_and_exhausted : done;
  }

  static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
    auto* self = static_cast<PolledRead*>(base);
    if (owner == nullptr) return self->reader_.readDropped();
    // A read queued when the socket closed, or when its loop stopped, was never performed.
    const std::ptrdiff_t result = self->ec_ ? -self->ec_.value() : self->result_;
    self->reader_.readDone(result);
  }

  Reader& reader_;
  bool portable_;
  Reactor* reactor_ = nullptr;  // the socket's, found at its first read
  int fd_ = -1;
  std::ptrdiff_t result_ = 0;
#else
  Reader& reader_;
#endif
};

}  // namespace farlo
