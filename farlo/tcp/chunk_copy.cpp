#include "farlo/tcp/chunk_copy.hpp"

#if defined(FARLO_LINUX_FAST_PATHS)
#include <sys/socket.h>
#endif

namespace farlo {

CopyResult ChunkCopy::Fill(int from) {
  // A closed socket reads as -1, which fails the call rather than touching a reused descriptor.
#if defined(FARLO_LINUX_FAST_PATHS)
  if (spliced_) {
    CopyResult filled = splice_.Fill(from);
    if (SpliceCopy::Unsupported(filled)) {
      splice_.Release();
      spliceable_ = spliced_ = false;
    } else if ((filled.bytes == 0 || filled.error) && ::sockatmark(from) == 1) {
      // A splice stops at an urgent byte for good, and tells nothing to read, the end of the
      // stream or a reset while bytes wait behind it: only a read passes it, and delivers them
      // first. The flow goes on through the buffer until a full chunk makes it bulk again.
      splice_.Release();
      spliced_ = false;
    } else {
      lastFillFull_ = filled.bytes >= BufferCopy::Capacity();
      fillTookAll_ = false;
      return filled;
    }
  }
#endif
  CopyResult filled = buffer_.Fill(from);
  lastFillFull_ = filled.bytes >= BufferCopy::Capacity();
  fillTookAll_ = !filled.error && filled.bytes > 0 && !lastFillFull_;
  return filled;
}

CopyResult ChunkCopy::Drain(int to) {
#if defined(FARLO_LINUX_FAST_PATHS)
  CopyResult drained = spliced_ ? splice_.Drain(to) : buffer_.Drain(to);
#else
  CopyResult drained = buffer_.Drain(to);
#endif
  if (!drained.error) choosePath();
  return drained;
}

bool ChunkCopy::Holding() const {
#if defined(FARLO_LINUX_FAST_PATHS)
  if (spliced_) return splice_.Holding();
#endif
  return buffer_.Holding();
}

void ChunkCopy::Release() {
#if defined(FARLO_LINUX_FAST_PATHS)
  if (spliced_) return splice_.Release();
#endif
  buffer_.Release();
}

CopyResult ChunkCopy::Preload(std::span<const std::uint8_t> bytes) {
  fillTookAll_ = false;
  return buffer_.Preload(bytes);
}

void ChunkCopy::choosePath() {
#if defined(FARLO_LINUX_FAST_PATHS)
  const bool splice = spliceable_ && lastFillFull_;
  if (splice == spliced_) return;
  Release();  // empty at this point: nothing is held between chunks
  spliced_ = splice;
#endif
}

}  // namespace farlo
