#pragma once
// How one relay direction moves a chunk from its source socket to its destination: through a
// buffer lent for the chunk, or, on Linux and for bulk flows, spliced through a pipe so the
// bytes never pass through user space. Small chunks go through the buffer, since for them two
// splices cost more than a copy; a chunk that fills the buffer marks a bulk flow, which splices
// until its chunks get small again. Nothing is held between chunks.

#include <cstddef>
#include <cstdint>
#include <span>

#include "farlo/tcp/buffer_copy.hpp"
#include "farlo/tcp/copy_result.hpp"
#if defined(FARLO_LINUX_FAST_PATHS)
#include "farlo/tcp/splice_copy.hpp"
#endif

namespace farlo {

class ChunkCopy {
 public:
  // Reads a chunk from the socket `from` (EAGAIN while nothing is waiting). Only called when
  // nothing is held. A socket or kernel that cannot splice makes the direction copy through the
  // buffer from then on.
  CopyResult Fill(int from);
  // Writes what is held to the socket `to` until all of it is written (EAGAIN while `to` has no
  // room).
  CopyResult Drain(int to);
  bool Holding() const;
  // Whether the last fill went through the buffer without filling it: the source had no more
  // bytes waiting than that, most likely none now.
  bool FillTookAll() const { return fillTookAll_; }
  // Lets go of the buffer or pipe; bytes still held are dropped.
  void Release();
  // Holds `bytes` (at most a buffer's worth) as if they had been read, so the next Drain sends
  // them ahead of anything read later. Only called when nothing is held.
  CopyResult Preload(std::span<const std::uint8_t> bytes);

 private:
  void choosePath();

  BufferCopy buffer_;
#if defined(FARLO_LINUX_FAST_PATHS)
  SpliceCopy splice_;
  bool spliceable_ = true;
  bool spliced_ = false;
#endif
  bool lastFillFull_ = false;  // the last fill took at least a whole buffer
  bool fillTookAll_ = false;
};

}  // namespace farlo
