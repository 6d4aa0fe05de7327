#pragma once
// What keeps a relay alive: each pending wait or posted turn holds it, and it goes when its
// last hold does, also when a loop is torn down with holds still pending.

#include <utility>

namespace farlo {

// `Relay` counts its holds with Held() and decides with LetGo() what going means.
template <typename Relay>
class RelayHold {
 public:
  explicit RelayHold(Relay& relay) : relay_(&relay) { relay.Held(); }
  RelayHold(RelayHold&& other) noexcept : relay_(std::exchange(other.relay_, nullptr)) {}
  RelayHold(const RelayHold&) = delete;
  RelayHold& operator=(const RelayHold&) = delete;
  RelayHold& operator=(RelayHold&&) = delete;
  ~RelayHold() {
    if (relay_ != nullptr) relay_->LetGo();
  }

 private:
  Relay* relay_;
};

}  // namespace farlo
