#pragma once
// Copy buffers lent per chunk, so an idle connection holds none: a direction takes one when its
// source is readable and gives it back once the chunk is written. One pool per thread.

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace farlo {

// Where bulk flows splice, only small chunks pass through a buffer; elsewhere bulk flows do too,
// and a larger chunk moves them in fewer calls.
#if defined(FARLO_LINUX_FAST_PATHS)
inline constexpr std::size_t CopyBufferSize = 32768;
#else
inline constexpr std::size_t CopyBufferSize = 65536;
#endif
using CopyBuffer = std::array<char, CopyBufferSize>;

class LentBuffer {
 public:
  LentBuffer();
  ~LentBuffer();
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  // False when memory ran out: there is no buffer to use.
  bool Valid() const { return buffer_ != nullptr; }
  char* data() { return buffer_->data(); }
  static constexpr std::size_t size() { return CopyBufferSize; }

 private:
  std::unique_ptr<CopyBuffer> buffer_;
};

namespace detail {
// Buffers kept for reuse per thread, 2 MiB of them; more idle ones than that are freed.
inline constexpr std::size_t kPooledBuffersPerThread = (2u << 20) / CopyBufferSize;
inline std::vector<std::unique_ptr<CopyBuffer>>& ThreadPool() {
  thread_local std::vector<std::unique_ptr<CopyBuffer>> pool;
  return pool;
}
}  // namespace detail

inline LentBuffer::LentBuffer() {
  auto& pool = detail::ThreadPool();
  if (pool.empty()) {
    buffer_.reset(new (std::nothrow) CopyBuffer);  // left uninitialised: every byte used is read into first
  } else {
    buffer_ = std::move(pool.back());
    pool.pop_back();
  }
}

inline LentBuffer::~LentBuffer() {
  if (!buffer_) return;
  auto& pool = detail::ThreadPool();
  // The pool's capacity is reserved up front, so giving a buffer back never allocates.
  if (pool.capacity() < detail::kPooledBuffersPerThread) {
    try {
      pool.reserve(detail::kPooledBuffersPerThread);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  if (pool.size() < detail::kPooledBuffersPerThread) pool.push_back(std::move(buffer_));
}

}  // namespace farlo
