#pragma once
// Running out of descriptors or memory passes once clients go; a forwarder must outlive it, and
// its log must not turn into one line per client while it lasts.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <asio/error.hpp>

namespace farlo {

inline bool IsResourceShortage(const std::error_code& ec) {
  if (ec.category() != asio::system_category() && ec.category() != std::generic_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Lets one line through per interval; safe from any thread.
class ShortageLogLimit {
 public:
  bool Allow() {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kInterval) return false;
    return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kInterval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
  std::atomic<std::int64_t> last_{0};
};

}  // namespace farlo
