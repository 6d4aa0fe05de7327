#pragma once
// Writing a whole text to a descriptor in as few writes as the system allows (one, for standard
// error in practice), so that lines from different threads or processes do not interleave.

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <unistd.h>

namespace platform {

// Retries after a signal and after a partial write; gives up silently on any other failure, since
// the callers have nowhere left to report it.
inline void WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace platform
