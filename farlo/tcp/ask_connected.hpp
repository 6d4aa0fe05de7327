#pragma once
// A connection made by hand on a non-blocking socket, which spares the calls a generic connect
// makes around it.

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

namespace farlo {

// Starts a connection on a non-blocking socket, or asks where one begun stands: no error once
// connected (or EISCONN on some systems), EINPROGRESS or EALREADY while it is under way, else
// the error that ended it.
inline std::error_code AskConnected(int fd, const asio::ip::tcp::endpoint& endpoint) {
  for (;;) {
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 || errno == EISCONN) return {};
    if (errno != EINTR) return {errno, asio::system_category()};
  }
}

// Whether AskConnected's answer means the connection is still under way.
inline bool StillConnecting(const std::error_code& ec) {
  return ec.category() == asio::system_category() && (ec.value() == EINPROGRESS || ec.value() == EALREADY);
}

}  // namespace farlo
