#pragma once
// Linux: one TCP client served whole on its loop's own readiness (see readiness.hpp): the dial
// of its backend, the route header, then the relay both ways as relay.hpp describes, with no
// wait through the event library.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "farlo/readiness.hpp"
#include "farlo/relay.hpp"

namespace farlo {

// What a client's connection needs of its proxy until its backend has answered.
class BackendDial {
 public:
  virtual ~BackendDial() = default;
  // Where the backend is, or null if it cannot be dialled.
  virtual const asio::ip::tcp::endpoint* BackendEndpoint() const = 0;
  // What goes to the backend ahead of the client's bytes; at most a copy buffer's worth.
  virtual std::span<const std::uint8_t> Header() const = 0;
  // The dial failed in the system call `call`; the client is closed after.
  virtual void DialFailed(std::string_view call, const std::error_code& ec) = 0;
};

// Serves the accepted, non-blocking `client` on the loop of `readiness`, owning it from now on.
// The relay is listed on `list` from the start, so closing the list also ends a dial under way.
// Returns 0, or the errno of a client that could not be watched, which is then closed.
int ServeReady(Readiness& readiness, int client, std::shared_ptr<RelayList> list, std::shared_ptr<BackendDial> dial);

}  // namespace farlo
