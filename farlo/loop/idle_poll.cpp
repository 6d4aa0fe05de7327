#include "farlo/loop/idle_poll.hpp"

namespace farlo {

bool IdlePoll::LookAgain(Clock::time_point now) {
  Clock::duration cpuNow{};
  const bool ranOut = !dry_;
  if (ranOut) {
    dry_ = true;
    if (slept_) cpuNow = cpuTime_();
    const auto worked = slept_ ? cpuNow - cpuAtSleep_ : now - workFrom_;
    // Of the time since the loop last ran out of work, what it did not work was its pause.
    countPause(now - dryFrom_ - worked, worked);
    dryFrom_ = now;
  }
  if (worthLooking() && now - dryFrom_ < kLookFor) return true;
  // The loop sleeps now: the looking it may have done is no work of its next turn.
  cpuAtSleep_ = ranOut && slept_ ? cpuNow : cpuTime_();
  return false;
}

void IdlePoll::WorkFound(Clock::time_point now) {
  if (!dry_) return;
  dry_ = false;
  slept_ = false;
  workFrom_ = now;
}

void IdlePoll::WokeUp() {
  if (!dry_) return;
  dry_ = false;
  slept_ = true;
}

void IdlePoll::countPause(Clock::duration pause, Clock::duration worked) {
  const bool isShort = pause < kLookFor && pause <= kPausePerWork * worked;
  // A moving share over about the last 16 pauses; each counts for a sixteenth.
  shortShare_ = shortShare_ - shortShare_ / 16 + (isShort ? kScale / 16 : 0);
}

}  // namespace farlo
