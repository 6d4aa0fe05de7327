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

bool BufferCopy::lend() {
  if (!buffer_) buffer_.emplace();
  if (buffer_->Valid()) return true;
  buffer_.reset();
  return false;
}

CopyResult BufferCopy::Fill(int from) {
  if (!lend()) return CopyResult::Failed(ENOMEM);
  for (;;) {
    auto n = ::recv(from, buffer_->data(), Capacity(), 0);
    if (n >= 0) {
      offset_ = 0;
      held_ = static_cast<std::size_t>(n);
      return {held_, {}};
    }
    if (errno != EINTR) return CopyResult::Failed(errno);
  }
}

CopyResult BufferCopy::Drain(int to) {
  std::size_t written = 0;
  while (held_ > 0) {
    auto n = ::send(to, buffer_->data() + offset_, held_, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, std::error_code(errno, asio::system_category())};
    }
    offset_ += static_cast<std::size_t>(n);
    held_ -= static_cast<std::size_t>(n);
    written += static_cast<std::size_t>(n);
  }
  return {written, {}};
}

CopyResult BufferCopy::Preload(std::span<const std::uint8_t> bytes) {
  if (!lend()) return CopyResult::Failed(ENOMEM);
  std::memcpy(buffer_->data(), bytes.data(), bytes.size());
  offset_ = 0;
  held_ = bytes.size();
  return {held_, {}};
}

void BufferCopy::Release() {
  buffer_.reset();
  offset_ = 0;
  held_ = 0;
}

}  // namespace farlo
