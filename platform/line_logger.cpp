/*
 * Turns a message into a timestamped line and writes it to standard error, one thread at a time.
 * Log takes the process-wide lock, reads the clock, and passes the local time to FormatLogLine,
 * which uses no shared state and needs no lock. Log does not call LineSafe: a caller has to run
 * outside text through it before building the message.
 */
#include "platform/line_logger.hpp"

#include <charconv>
#include <iterator>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/fd_write.hpp"

namespace platform {

namespace {

// Pads but never cuts: 7 at width 2 gives "07", while a value longer than `width` is written in
// full.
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
  // 19 characters of date and time, one space and one line feed make 21.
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
  // The empty test comes first because back() on an empty view is undefined.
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

std::string LineSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    // A plain char may be signed: byte 0xC3 would then be negative, pass for a control byte below
    // 0x20 and index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      safe += "\\\\";
    } else if (c == '\n') {
      safe += "\\n";
    } else if (c == '\r') {
      safe += "\\r";
    } else if (c == '\t') {
      safe += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      safe += "\\x";
      safe += kHex[byte >> 4];
      safe += kHex[byte & 0xF];
    } else {
      safe += c;
    }
  }
  return safe;
}

}  // namespace platform
