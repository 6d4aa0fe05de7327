#include "farlo/loop/event_loops.hpp"

#include <new>
#include <thread>

#include <asio/steady_timer.hpp>

#include "platform/system.hpp"

namespace farlo {

namespace {

// Runs the loop until it is stopped. A handler that ran out of memory ends only the work it was
// doing (what it owned is freed as the exception leaves it); the loop goes on serving the rest.
void RunLoop(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::bad_alloc&) {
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
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

EventLoops::~EventLoops() { Stop(); }

std::size_t EventLoops::NextIndex() { return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size(); }

void EventLoops::Start() {
  // With a loop per CPU, each loop's thread is kept on a CPU of its own, so that loops woken
  // together when a load begins do not share one CPU until the scheduler moves them apart.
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
