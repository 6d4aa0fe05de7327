#pragma once
// Clients accepted on an endpoint's loop for the loop that will serve them (maybe the same one),
// waiting to be taken up there. The accepting loop adds them one by one; the serving loop takes
// all that wait in one go, so a burst of clients costs that loop one wake-up rather than one per
// client.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace farlo {

struct AcceptedClient {
  int client = -1;
  // The socket opened for its backend connection before the client was accepted, or -1 with the
  // errno of that failure.
  int backend = -1;
  int backendError = 0;
};

// Closes both sockets of a client that will not be served.
void CloseSockets(const AcceptedClient& accepted);

class AcceptedClients {
 public:
  AcceptedClients() = default;
  AcceptedClients(const AcceptedClients&) = delete;
  AcceptedClients& operator=(const AcceptedClients&) = delete;
  ~AcceptedClients();  // closes the sockets of the clients never taken

  // Adds a client. True when none were waiting before: the serving loop must then be asked to
  // take them.
  bool Put(AcceptedClient client);
  // Replaces `clients` with every client waiting.
  void TakeAll(std::vector<AcceptedClient>& clients);
  // How many wait; from any thread, a moment's view.
  std::size_t Waiting() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::vector<AcceptedClient> waiting_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace farlo
