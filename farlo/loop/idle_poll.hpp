#pragma once
// Whether a loop that has run out of work looks again at once or goes to sleep.
//
// A sleeping loop has to be woken by whoever brings it work: another loop, or the kernel on the
// CPU of the peer whose packet arrived. On a virtual machine that wake-up is an interrupt through
// the hypervisor, paid on the waker's CPU, where a client or backend at its limit feels it. So
// while the loop's pauses are mostly short, both in time and beside the work that came before
// them, it goes on looking for a while before it sleeps, and is found awake. The second bound
// keeps what looking costs at a few times what the loop works: a loop that does a little work
// every 100 us sleeps through its pauses, so light traffic costs no CPU beyond its own work.

#include <chrono>
#include <cstdint>

namespace farlo {

class IdlePoll {
 public:
  using Clock = std::chrono::steady_clock;
  // The calling thread's CPU time so far: what a loop worked between falling asleep and running
  // out of work again, since the wall clock would count the sleep as well.
  using CpuTime = Clock::duration (*)();

  // How long the loop goes on looking once it ran out of work, when that is worth it.
  static constexpr Clock::duration kLookFor = std::chrono::microseconds(200);
  // A pause is short when it lasts less than kLookFor and at most this many times as long as the
  // work before it.
  static constexpr int kPausePerWork = 4;

  explicit IdlePoll(CpuTime cpuTime) : cpuTime_(cpuTime) {}

  // The loop found no work at `now`: whether to look again rather than sleep.
  bool LookAgain(Clock::time_point now);
  // A look that began at `now` found work.
  void WorkFound(Clock::time_point now);
  // The loop woke from its sleep with work, and has done some of it.
  void WokeUp();

 private:
  // Of the recent pauses, the share (out of kScale) that were short; looking pays while it is at
  // least three quarters.
  static constexpr std::uint32_t kScale = 1024;

  bool worthLooking() const { return shortShare_ >= kScale / 4 * 3; }
  void countPause(Clock::duration pause, Clock::duration worked);

  CpuTime cpuTime_;
  bool dry_ = false;
  bool slept_ = false;
  Clock::time_point workFrom_{};
  Clock::time_point dryFrom_{};
  Clock::duration cpuAtSleep_{};
  std::uint32_t shortShare_ = 0;
};

}  // namespace farlo
