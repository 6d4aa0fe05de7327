#pragma once
// A connection made by hand on a non-blocking socket, which spares the calls a generic connect
// makes around it.

#include <sys/socket.h>

#include <cerrno>

#include <asio/ip/tcp.hpp>

namespace farlo {

// Starts a connection on a non-blocking socket, or asks where one begun stands: 0 once connected
// (or EISCONN on some systems), EINPROGRESS or EALREADY while it is under way, else the errno
// that ended it.
inline int AskConnected(int fd, const asio::ip::tcp::endpoint& endpoint) {
  for (;;) {
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return 0;
    if (errno == EISCONN) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace farlo
