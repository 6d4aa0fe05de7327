#pragma once
// Clients accepted on an endpoint's loop for another loop, waiting there to be taken up. The
// accepting loop adds them one by one; the serving loop takes all that wait in one go, so a burst
// of clients costs that loop one wake-up rather than one per client.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace farlo {

class AcceptedClients {
 public:
  AcceptedClients() = default;
  AcceptedClients(const AcceptedClients&) = delete;
  AcceptedClients& operator=(const AcceptedClients&) = delete;
  ~AcceptedClients();  // closes the clients never taken

  // Adds a client's descriptor. True when none were waiting before: the serving loop must then
  // be asked to take them.
  bool Put(int client);
  // Replaces `clients` with every client waiting.
  void TakeAll(std::vector<int>& clients);
  // How many wait; from any thread, a moment's view.
  std::size_t Waiting() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::vector<int> waiting_;
  std::atomic<std::size_t> count_{0};
};

// The loop a new client goes to: `next` in turn, unless it still has clients waiting from
// before, which means it is busy or held up; then whichever of the following few loops has the
// fewest waiting (the first of them on a tie). `waitingAt(i)` counts the clients waiting for loop
// i of `loops`.
template <typename WaitingAt>
std::size_t ChooseServingLoop(std::size_t next, std::size_t loops, WaitingAt&& waitingAt) {
  constexpr std::size_t kLoopsLookedAt = 4;
  std::size_t chosen = next;
  std::size_t fewest = waitingAt(next);
  for (std::size_t step = 1; fewest > 0 && step < kLoopsLookedAt && step < loops; ++step) {
    const std::size_t loop = (next + step) % loops;
    if (const std::size_t waiting = waitingAt(loop); waiting < fewest) {
      chosen = loop;
      fewest = waiting;
    }
  }
  return chosen;
}

}  // namespace farlo
