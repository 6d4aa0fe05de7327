#pragma once
// What a client's connection needs of its proxy until its backend has answered.

#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "farlo/resource_shortage.hpp"

namespace farlo {

class BackendDial {
 public:
  virtual ~BackendDial() = default;
  // Where the backend is, or null if it cannot be dialled.
  virtual const asio::ip::tcp::endpoint* BackendEndpoint() const = 0;
  // What goes to the backend ahead of the client's bytes; at most a copy buffer's worth.
  virtual std::span<const std::uint8_t> Header() const = 0;
  // The dial failed in the system call `call`; the client is closed after.
  virtual void DialFailed(std::string_view call, const std::error_code& ec) = 0;
  // The dial could not begin, for want of a descriptor or memory for the backend socket (see
  // DialCanWait); the client waits and its dial is tried again later.
  virtual void DialPostponed(std::string_view call, const std::error_code& ec) = 0;
};

// Whether a dial that failed in the system call `call` waits and begins again rather than failing:
// a backend socket that could not be made for want of descriptors or memory, which come back once
// other clients go, as a client still queued for accepting waits for them.
inline bool DialCanWait(std::string_view call, const std::error_code& ec) {
  return call == "socket" && IsResourceShortage(ec);
}

}  // namespace farlo
