#pragma once
// The datagrams a UDP socket holds, taken in one go: where the system can, one call fetches a
// batch, each datagram into a slot of its own, so a busy socket costs one receive call for many
// datagrams rather than one each.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/ip/udp.hpp>

namespace farlo {

class DatagramBatch {
 public:
  // What one call may take at the most.
  static constexpr std::size_t kMaxSlots = 64;

  // `slots` datagrams (1 to kMaxSlots) at most per call, each of at most `room` bytes; a longer
  // one is cut to that, and marked as not whole.
  DatagramBatch(std::size_t room, std::size_t slots);

  // Takes what is waiting on the non-blocking socket `fd`, at least one datagram or none: the
  // count, with `ec` set (would_block while nothing waits) when it is 0. A count below Slots()
  // means the socket held no more.
  std::size_t Receive(int fd, std::error_code& ec);

  std::size_t Slots() const { return lengths_.size(); }
  const std::uint8_t* Data(std::size_t i) const { return slots_.get() + i * room_; }
  std::size_t Length(std::size_t i) const { return lengths_[i]; }
  // False for a datagram longer than its slot, of which only the start was kept.
  bool Whole(std::size_t i) const { return !cut_[i]; }
  const asio::ip::udp::endpoint& Source(std::size_t i) const { return sources_[i]; }

 private:
  std::size_t room_;
  std::unique_ptr<std::uint8_t[]> slots_;
  std::vector<std::size_t> lengths_;
  std::vector<bool> cut_;
  std::vector<asio::ip::udp::endpoint> sources_;
};

}  // namespace farlo
