#pragma once
// Whether a loop that has run out of work looks again at once or goes to sleep.
//
// A sleeping loop has to be woken by whoever brings it work: another loop, or the kernel on the
// CPU of the peer whose packet arrived. On a virtual machine that wake-up is an interrupt through
// the hypervisor, paid on the waker's CPU, where a client or backend at its limit feels it. So
// while the loop's work mostly comes back soon after it ran out, it goes on looking for a moment
// before it sleeps, and is found awake. While it mostly comes back later, the loop sleeps at
// once, so light traffic costs no CPU beyond its own work.

#include <chrono>
#include <cstdint>

namespace farlo {

class IdlePoll {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the loop goes on looking once it ran out of work, when that is worth it.
  static constexpr Clock::duration kLookFor = std::chrono::microseconds(50);

  // The loop found no work at `now`: whether to look again rather than sleep.
  bool LookAgain(Clock::time_point now);
  // The loop has work again, found by a look that began at `now` or on waking at `now`.
  void WorkFound(Clock::time_point now);

 private:
  // Of the recent times the loop ran out of work, the share (out of kScale) in which work came
  // back within kLookFor, looked for or not; looking pays while it is at least half.
  static constexpr std::uint32_t kScale = 1024;

  bool worthLooking() const { return soonShare_ >= kScale / 2; }

  Clock::time_point dryFrom_{};
  bool dry_ = false;
  std::uint32_t soonShare_ = 0;
};

}  // namespace farlo
