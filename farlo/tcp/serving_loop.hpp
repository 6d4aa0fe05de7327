#pragma once
// Which loop serves a new TCP client.

#include <cstddef>

namespace farlo {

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
