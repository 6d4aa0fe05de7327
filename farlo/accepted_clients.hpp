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

// The loop a new client goes to: of `next` in turn and the few loops after it, the one with the
// fewest clients (the first of them on a tie), so that long-lived clients spread evenly and a
// loop that is busy or held up, whose clients pile up, gets fewer new ones. `clientsAt(i)`
// counts the clients of loop i of `loops`, those waiting to be taken up included.
template <typename ClientsAt>
std::size_t ChooseServingLoop(std::size_t next, std::size_t loops, ClientsAt&& clientsAt) {
  constexpr std::size_t kLoopsLookedAt = 4;
  std::size_t chosen = next;
  std::size_t fewest = clientsAt(next);
  for (std::size_t step = 1; fewest > 0 && step < kLoopsLookedAt && step < loops; ++step) {
    const std::size_t loop = (next + step) % loops;
    if (const std::size_t clients = clientsAt(loop); clients < fewest) {
      chosen = loop;
      fewest = clients;
    }
  }
  return chosen;
}

}  // namespace farlo
