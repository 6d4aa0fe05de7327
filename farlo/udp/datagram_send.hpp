#pragma once
// Datagrams sent in one go: where the system can, one call sends a whole run of them, each still
// a datagram of its own.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace farlo {

// One datagram made of two parts sent together, so a header never has to be copied in front of
// its payload. Either part may be empty.
struct OutgoingDatagram {
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> body;
};

// Sends `datagrams` in order on the non-blocking socket `fd`, to `to` (nullptr on a connected
// socket). Returns how many were sent; when that is fewer than all, `ec` says why the next one
// was not (would_block when the socket has no room now).
std::size_t SendDatagrams(int fd, std::span<const OutgoingDatagram> datagrams, const sockaddr* to, socklen_t toLength,
                          std::error_code& ec);

// A function that sends as SendDatagrams does.
using DatagramSender = std::size_t (*)(int fd, std::span<const OutgoingDatagram> datagrams, const sockaddr* to,
                                       socklen_t toLength, std::error_code& ec);

}  // namespace farlo
