#pragma once
// The contract of a running forwarder, and the factory that picks one for a pair of addresses.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "platform/ip_address.hpp"

namespace farlo {

class EventLoops;

// A TCP address and a UDP address hold the same content but are distinct kinds.
struct TCPAddr {
  platform::Address address;
};
struct UDPAddr {
  platform::Address address;
};
using NetAddr = std::variant<TCPAddr, UDPAddr>;

// A construction failure, as the platform's error text.
struct ProxyError {
  std::string text;
};

class Proxy {
 public:
  virtual ~Proxy() = default;

  // The first hop: where every client is forwarded to.
  virtual platform::Address BackendAddr() const = 0;
  // Closes the listening socket (and, for UDP, the client sockets) on the proxy's own loop;
  // returns without waiting. Safe to call from any thread, any number of times.
  virtual void Close() = 0;
  // The address the listening socket actually bound.
  virtual platform::Address FrontendAddr() const = 0;
  // Serves clients on the proxy's loops until the listening socket fails or is closed; `done`
  // runs on one of them, once, when `Run` has stopped.
  virtual void Run(std::function<void()> done) = 0;
};

// TCP with TCP gives a TCP proxy, UDP with UDP a UDP proxy; any other pairing aborts the process
// ("Unsupported protocol"). The header bytes are copied.
std::variant<std::shared_ptr<Proxy>, ProxyError> NewProxy(EventLoops& loops, const NetAddr& frontend,
                                                          const NetAddr& backend,
                                                          std::span<const std::uint8_t> header);

}  // namespace farlo
