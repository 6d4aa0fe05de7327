#pragma once
// What a client's connection needs of its proxy until its backend has answered.

#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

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
};

}  // namespace farlo
