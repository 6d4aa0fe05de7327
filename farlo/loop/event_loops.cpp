#include "farlo/loop/event_loops.hpp"

#include <time.h>

#include <thread>

#include <asio/steady_timer.hpp>

#include "farlo/loop/idle_poll.hpp"
#include "platform/system.hpp"

#if defined(FARLO_LINUX_FAST_PATHS)
#include "farlo/tcp/readiness.hpp"
#endif

namespace farlo {

namespace {

IdlePoll::Clock::duration ThreadCpuTime() {
  timespec spent{};
  // Cannot fail for the calling thread; were it to, a loop's work after a sleep would count as
  // none, and the loop would not begin to look.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return std::chrono::duration_cast<IdlePoll::Clock::duration>(std::chrono::seconds(spent.tv_sec) +
                                                              std::chrono::nanoseconds(spent.tv_nsec));
}

// Runs the loop until it is stopped; once it runs out of work it may look again for a moment
// before it sleeps (see IdlePoll).
void RunLoop(asio::io_context& context) {
  IdlePoll idle(ThreadCpuTime);
  while (!context.stopped()) {
    const auto lookedAt = IdlePoll::Clock::now();
    if (context.poll() > 0) {
      idle.WorkFound(lookedAt);
    } else if (idle.LookAgain(lookedAt)) {
      // Looking must not keep from its CPU a peer sharing it, often the very one that would
      // bring the work: with clients, backend and loops on two CPUs, a loop that looked without
      // giving way multiplied the kept-alive p99 by up to four.
      std::this_thread::yield();
    } else {
      context.run_one();
      idle.WokeUp();
    }
  }
}

}  // namespace

EventLoops::EventLoops(std::size_t count) {
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) {
    // Each loop is run by exactly one thread, which lets Asio drop its internal locking hints.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // A loop's reactor takes descriptors of its own and is made on first use; made now, while
    // descriptors are plentiful, it cannot fail later when a loop first gets work in a shortage.
    asio::steady_timer makesReactor(*contexts_.back());
#if defined(FARLO_LINUX_FAST_PATHS)
    // So is the readiness set of its relays.
    asio::use_service<Readiness>(*contexts_.back());
#endif
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

EventLoops::~EventLoops() { Stop(); }

std::size_t EventLoops::NextIndex() { return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size(); }

void EventLoops::Start() {
  // With a loop per CPU, each loop's thread is kept on a CPU of its own. Left to the scheduler,
  // loops woken together when a load begins were seen sharing one CPU for a few hundred
  // milliseconds before it moved one away, which multiplied their clients' latency meanwhile.
  const bool loopPerCpu = contexts_.size() == platform::AvailableCpuCount();
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    auto& context = *contexts_[i];
    threads_.emplace_back([&context] { RunLoop(context); });
    // A loop left where the system puts it still serves: the failure is not reported.
    if (loopPerCpu) platform::KeepThreadOnCpu(threads_.back().native_handle(), static_cast<unsigned>(i));
  }
}

void EventLoops::Stop() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace farlo
