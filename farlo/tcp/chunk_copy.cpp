#include "farlo/tcp/chunk_copy.hpp"

#if defined(FARLO_LINUX_FAST_PATHS)
#include <sys/socket.h>

#include <cerrno>
#endif

namespace farlo {

ChunkCopy::ChunkCopy(bool spliceable)
#if defined(FARLO_LINUX_FAST_PATHS)
    : spliceable_(spliceable) {
}
#else
{
  static_cast<void>(spliceable);
}
#endif

std::size_t ChunkCopy::Capacity() const {
#if defined(FARLO_LINUX_FAST_PATHS)
  if (spliced_) return splice_.Capacity();
#endif
  return BufferCopy::Capacity();
}

std::ptrdiff_t ChunkCopy::Fill(int from) {
  // A closed socket reads as -1, which fails the call rather than touching a reused descriptor.
  std::ptrdiff_t n = 0;
#if defined(FARLO_LINUX_FAST_PATHS)
  if (spliced_) {
    n = splice_.Fill(from);
    if (SpliceCopy::Unsupported(n)) {
      splice_.Release();
      spliceable_ = spliced_ = false;
    } else if (n <= 0 && ::sockatmark(from) == 1) {
      // A splice stops at an urgent byte for good, and tells nothing to read, the end of the
      // stream or a reset while bytes wait behind it: only a read passes it, and delivers them
      // first. The flow goes on through the buffer until a full chunk makes it bulk again.
      splice_.Release();
      spliced_ = false;
    }
  }
  if (!spliced_) n = buffer_.Fill(from);
#else
  n = buffer_.Fill(from);
#endif
  if (n >= 0) lastFillFull_ = static_cast<std::size_t>(n) >= BufferCopy::Capacity();
  return n;
}

int ChunkCopy::Drain(int to) {
#if defined(FARLO_LINUX_FAST_PATHS)
  const int error = spliced_ ? splice_.Drain(to) : buffer_.Drain(to);
#else
  const int error = buffer_.Drain(to);
#endif
  if (error == 0) choosePath();
  return error;
}

bool ChunkCopy::Holding() const {
#if defined(FARLO_LINUX_FAST_PATHS)
  if (spliced_) return splice_.Holding();
#endif
  return buffer_.Holding();
}

bool ChunkCopy::ShortFillEmptiesSource() const {
#if defined(FARLO_LINUX_FAST_PATHS)
  return !spliced_;
#else
  return true;
#endif
}

void ChunkCopy::Release() {
#if defined(FARLO_LINUX_FAST_PATHS)
  if (spliced_) return splice_.Release();
#endif
  buffer_.Release();
}

void ChunkCopy::Preload(std::span<const std::uint8_t> bytes) { buffer_.Preload(bytes); }

void ChunkCopy::choosePath() {
#if defined(FARLO_LINUX_FAST_PATHS)
  const bool splice = spliceable_ && lastFillFull_;
  if (splice == spliced_) return;
  Release();  // empty at this point: nothing is held between chunks
  spliced_ = splice;
#endif
}

}  // namespace farlo
