#include "farlo/tcp/buffer_copy.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace farlo {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket itself carries SO_NOSIGPIPE there
#endif

}  // namespace

std::ptrdiff_t BufferCopy::Fill(int from) {
  if (!buffer_) buffer_.emplace();
  for (;;) {
    auto n = ::recv(from, buffer_->data(), Capacity(), 0);
    if (n >= 0) {
      offset_ = 0;
      held_ = static_cast<std::size_t>(n);
      return n;
    }
    if (errno != EINTR) return -errno;
  }
}

int BufferCopy::Drain(int to) {
  while (held_ > 0) {
    auto n = ::send(to, buffer_->data() + offset_, held_, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    offset_ += static_cast<std::size_t>(n);
    held_ -= static_cast<std::size_t>(n);
  }
  return 0;
}

void BufferCopy::Preload(std::span<const std::uint8_t> bytes) {
  if (!buffer_) buffer_.emplace();
  std::memcpy(buffer_->data(), bytes.data(), bytes.size());
  offset_ = 0;
  held_ = bytes.size();
}

void BufferCopy::Release() {
  buffer_.reset();
  offset_ = 0;
  held_ = 0;
}

}  // namespace farlo
