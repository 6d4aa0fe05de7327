#include "farlo/tcp/accepted_clients.hpp"

#include <unistd.h>

namespace farlo {

void CloseSockets(const AcceptedClient& accepted) {
  ::close(accepted.client);
  if (accepted.backend >= 0) ::close(accepted.backend);
}

AcceptedClients::~AcceptedClients() {
  for (const AcceptedClient& waiting : waiting_) CloseSockets(waiting);
}

bool AcceptedClients::Put(AcceptedClient client) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(client);
  count_.store(waiting_.size(), std::memory_order_relaxed);
  return waiting_.size() == 1;
}

void AcceptedClients::TakeAll(std::vector<AcceptedClient>& clients) {
  clients.clear();
  std::lock_guard lock(mutex_);
  clients.swap(waiting_);
  count_.store(0, std::memory_order_relaxed);
}

}  // namespace farlo
