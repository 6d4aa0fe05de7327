#pragma once
// The sockets this process holds, for tests that run a server in-process and check which
// sockets it has open. On Linux they are found through /proc/self/fd and the kernel's socket
// diagnostics without touching the descriptors, so that the listing does not race with the
// server's threads opening and closing them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/peers.hpp"

namespace test_support {

struct SocketEnd {
  std::string ip;  // as inet_ntop writes it
  std::uint16_t port = 0;
};

struct OwnSocket {
  int family = 0;  // AF_INET or AF_INET6
  SocketEnd local;
  std::optional<SocketEnd> peer;  // set once connected
  bool listening = false;
  bool connecting = false;  // TCP: has sent its SYN and waits for the answer
};

// Descriptors of this process that are sockets of any kind.
int CountOwnSockets();

// One entry per descriptor of this process that is a `transport` socket over IPv4 or IPv6. A
// socket that is neither bound nor connected may be left out.
std::vector<OwnSocket> OwnInetSockets(Transport transport);

}  // namespace test_support
