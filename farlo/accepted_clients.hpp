#pragma once
// Clients accepted on an endpoint's loop for another loop, waiting there to be taken up. The
// accepting loop adds them one by one; the serving loop takes all that wait in one go, so a burst
// of clients costs that loop one wake-up rather than one per client.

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

 private:
  std::mutex mutex_;
  std::vector<int> waiting_;
};

}  // namespace farlo
