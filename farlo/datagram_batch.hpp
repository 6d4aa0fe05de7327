#pragma once
// The datagrams a UDP listener takes in one go: where the system can, one call fetches a batch,
// each datagram into a slot of its own, so a busy listener costs one receive call for many
// datagrams rather than one each.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio/ip/udp.hpp>

namespace farlo {

class DatagramBatch {
 public:
  // Every slot takes at most `room` bytes; a longer datagram is cut to that.
  explicit DatagramBatch(std::size_t room);

  // Takes what is waiting on the non-blocking socket `fd`, at least one datagram or none: the
  // count, with `ec` set (would_block while nothing waits) when it is 0.
  std::size_t Receive(int fd, std::error_code& ec);

  const std::uint8_t* Data(std::size_t i) const { return slots_.get() + i * room_; }
  std::size_t Length(std::size_t i) const { return lengths_[i]; }
  const asio::ip::udp::endpoint& Source(std::size_t i) const { return sources_[i]; }

  static constexpr std::size_t kSlots = 16;

 private:
  std::size_t room_;
  std::unique_ptr<std::uint8_t[]> slots_;
  std::size_t lengths_[kSlots] = {};
  asio::ip::udp::endpoint sources_[kSlots];
};

}  // namespace farlo
