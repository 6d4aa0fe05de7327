#pragma once
// Waiting on conditions that another thread makes true, with deadlines.

#include <algorithm>
#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` until it holds or `deadline` has passed; whether it held.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::steady_clock::duration deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The time left until `when`, none once it has passed.
inline std::chrono::milliseconds Until(std::chrono::steady_clock::time_point when) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()));
}

}  // namespace test_support
