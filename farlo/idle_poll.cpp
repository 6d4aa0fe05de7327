#include "farlo/idle_poll.hpp"

namespace farlo {

bool IdlePoll::LookAgain(Clock::time_point now) {
  if (!dry_) {
    dry_ = true;
    dryFrom_ = now;
  }
  return worthLooking() && now - dryFrom_ < kLookFor;
}

void IdlePoll::WorkFound(Clock::time_point now) {
  if (!dry_) return;
  dry_ = false;
  const std::uint32_t soon = now - dryFrom_ < kLookFor ? kScale : 0;
  // A moving share over about the last 16 times; each counts for a sixteenth.
  soonShare_ = soonShare_ - soonShare_ / 16 + soon / 16;
}

}  // namespace farlo
