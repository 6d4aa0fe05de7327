#pragma once
// The portable way for a relay direction to move bytes: read a chunk into a buffer lent from the
// thread's pool, write it on. The buffer is held only while a chunk is in flight, so an idle
// direction holds none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "farlo/tcp/buffer_pool.hpp"
#include "farlo/tcp/copy_result.hpp"

namespace farlo {

class BufferCopy {
 public:
  static constexpr std::size_t Capacity() { return LentBuffer::size(); }

  // Reads once from the socket `from` (EAGAIN while nothing is waiting, ENOMEM when no buffer
  // could be had). Only called when nothing is held.
  CopyResult Fill(int from);
  // Writes what is held to the socket `to` until all of it is written (EAGAIN while `to` has no
  // room).
  CopyResult Drain(int to);
  bool Holding() const { return held_ > 0; }
  // Gives the buffer back to the pool; bytes still held are dropped.
  void Release();
  // Holds `bytes` (at most Capacity()) as if they had been read. Only called when nothing is held.
  CopyResult Preload(std::span<const std::uint8_t> bytes);

 private:
  bool lend();

  std::optional<LentBuffer> buffer_;
  std::size_t offset_ = 0;
  std::size_t held_ = 0;
};

}  // namespace farlo
