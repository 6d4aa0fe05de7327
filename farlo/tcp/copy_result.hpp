#pragma once
// What one step of a relay direction came to: the bytes it moved, or why it moved none.

#include <cerrno>
#include <cstddef>
#include <system_error>

#include <asio/error.hpp>

namespace farlo {

struct CopyResult {
  // Bytes moved; after a read without error, 0 is the end of the stream.
  std::size_t bytes = 0;
  // The failure of the system call, if any.
  std::error_code error;

  // The socket had nothing to read, or no room to write: a wait, not a failure.
  bool WouldBlock() const {
    return error.category() == asio::system_category() && (error.value() == EAGAIN || error.value() == EWOULDBLOCK);
  }
  bool OutOfMemory() const { return error.category() == asio::system_category() && error.value() == ENOMEM; }
  static CopyResult Failed(int errnoValue) { return {0, std::error_code(errnoValue, asio::system_category())}; }
};

}  // namespace farlo
