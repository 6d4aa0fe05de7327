#include "farlo/tcp/readiness.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/version.hpp>

#if ASIO_VERSION / 100 == 1022 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define FARLO_READINESS_IN_REACTOR 1
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#endif

namespace farlo {

namespace {

// A report's tag is its watcher's address with the side in the lowest bit, which the
// alignment of a watcher leaves free.
constexpr std::uint64_t kSideMask = 1;
static_assert(alignof(ReadinessWatcher) > kSideMask);

}  // namespace

#if defined(FARLO_READINESS_IN_REACTOR)

// The set's registration with the loop's reactor, and the one operation that takes its reports:
// performed at once when started, and again whenever the reactor sees the set become readable.
// A round that emptied the set tells the reactor so, which then waits for the set's next edge
// instead of trying again.
struct Readiness::Reactor : asio::detail::reactor_op {
  using Service = asio::detail::reactor;

  Reactor(Readiness& owner, Service& service)
      : reactor_op(std::error_code(), &Reactor::perform, &Reactor::complete), readiness(owner), reactor(service) {}

  static status perform(reactor_op* base) {
    auto* self = static_cast<Reactor*>(base);
    do {
      self->count = ::epoll_wait(self->readiness.fd_, self->reports, kReportsPerRound, 0);
    } while (self->count < 0 && errno == EINTR);
    if (self->count < 0) {
      self->ec_ = std::error_code(errno, asio::system_category());
      return done;
    }
    if (self->count == 0) return not_done;
    // Until they are handed out, the reports name their watchers: none may be deleted meanwhile.
    self->readiness.reportsTaken_ = true;
    return self->count < kReportsPerRound ? done_and_exhausted : done;
  }

  static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
    auto* self = static_cast<Reactor*>(base);
    self->readiness.awaiting_ = false;
    // No owner: the loop is going away with the operation still pending.
    if (owner == nullptr || self->ec_) return;
    self->readiness.HandOut(self->reports, self->count);
    self->readiness.AwaitReports();
  }

  void start() {
    ec_ = std::error_code();
    count = 0;
    reactor.start_op(Service::read_op, readiness.fd_, registration, this, true, true);
  }

  Readiness& readiness;
  Service& reactor;
  Service::per_descriptor_data registration{};
  epoll_event reports[kReportsPerRound];
  int count = 0;
};

#else

struct Readiness::Reactor {};

#endif

asio::execution_context::id Readiness::id;

Readiness::Readiness(asio::execution_context& context) : asio::execution_context::service(context) {
#if defined(FARLO_READINESS_IN_REACTOR)
  auto& library = asio::use_service<Reactor::Service>(static_cast<asio::io_context&>(context));
  // The loop polls its reactor only once something has asked it to, which a socket or timer of
  // the library's own would have done.
  library.init_task();
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return;
  auto reactor = std::make_unique<Reactor>(*this, library);
  if (library.register_descriptor(fd, reactor->registration) != 0) {
    library.cleanup_descriptor_data(reactor->registration);
    ::close(fd);
    return;
  }
  fd_ = fd;
  reactor_ = std::move(reactor);
#endif
}

Readiness::~Readiness() {
  for (auto* watcher : retired_) delete watcher;
}

void Readiness::Enlist(ReadinessWatcher& watcher) {
  LinkFirst<ReadinessWatcher, &ReadinessWatcher::links_>(watchers_, watcher);
}

void Readiness::Delist(ReadinessWatcher& watcher) {
  Unlink<ReadinessWatcher, &ReadinessWatcher::links_>(watchers_, watcher);
}

int Readiness::Watch(int fd, ReadinessWatcher& watcher, unsigned side) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
  event.data.u64 = reinterpret_cast<std::uintptr_t>(&watcher) | (side & kSideMask);
  if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  AwaitReports();
  return 0;
}

void Readiness::Retire(ReadinessWatcher* watcher) {
  if (reportsTaken_) {
    retired_.push_back(watcher);
  } else {
    delete watcher;
  }
}

void Readiness::AwaitReports() {
#if defined(FARLO_READINESS_IN_REACTOR)
  if (awaiting_ || fd_ < 0) return;
  awaiting_ = true;
  reactor_->start();
#endif
}

void Readiness::HandOut(const epoll_event* reports, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t tag = reports[i].data.u64;
    auto* watcher = reinterpret_cast<ReadinessWatcher*>(static_cast<std::uintptr_t>(tag & ~kSideMask));
    watcher->Ready(static_cast<unsigned>(tag & kSideMask), reports[i].events);
  }
  reportsTaken_ = false;
  for (auto* watcher : retired_) delete watcher;
  retired_.clear();
}

void Readiness::shutdown() {
  // Abandoning a watcher may delete it, which delists it.
  while (watchers_ != nullptr) {
    ReadinessWatcher* watcher = watchers_;
    Delist(*watcher);
    watcher->Abandon();
  }
#if defined(FARLO_READINESS_IN_REACTOR)
  if (fd_ >= 0) {
    // A pending round is given back to the loop, which drops it unrun as it goes away.
    reactor_->reactor.deregister_descriptor(fd_, reactor_->registration, true);
    ::close(fd_);
    reactor_->reactor.cleanup_descriptor_data(reactor_->registration);
    fd_ = -1;
  }
#endif
}

}  // namespace farlo
