#include "platform/line_logger.hpp"

#include <charconv>
#include <iterator>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/fd_write.hpp"

namespace platform {

namespace {

void appendZeroPadded(std::string& out, int value, std::size_t width) {
  char digits[16];
  const char* const end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  if (count < width) {
    out.append(width - count, '0');
  }
  out.append(digits, count);
}

// Never destroyed: threads may still log while the process runs its exit handlers.
std::mutex& logLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

}  // namespace

std::string FormatLogLine(const std::tm& localTime, std::string_view message) {
  std::string line;
  line.reserve(21 + message.size());
  appendZeroPadded(line, localTime.tm_year + 1900, 4);
  line += '/';
  appendZeroPadded(line, localTime.tm_mon + 1, 2);
  line += '/';
  appendZeroPadded(line, localTime.tm_mday, 2);
  line += ' ';
  appendZeroPadded(line, localTime.tm_hour, 2);
  line += ':';
  appendZeroPadded(line, localTime.tm_min, 2);
  line += ':';
  appendZeroPadded(line, localTime.tm_sec, 2);
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') {
    line += '\n';
  }
  return line;
}

void Log(std::string_view message) {
  // The clock is read under the lock as well, so the lines on standard error stay in time order.
  const std::lock_guard guard(logLock());
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  WriteFully(STDERR_FILENO, FormatLogLine(localTime, message));
}

}  // namespace platform
