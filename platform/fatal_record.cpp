#include "platform/fatal_record.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "platform/fd_write.hpp"
#include "platform/utf8.hpp"

namespace platform {

namespace {

// The last directory and the file name; a path with fewer parts stays whole.
std::string_view trimmedPath(std::string_view file) {
  const std::size_t last = file.rfind('/');
  // With the only slash at index 0, last - 1 below would wrap to npos and the search would find
  // the same slash again, cutting it off; "/main.cpp" is returned whole instead.
  if (last == std::string_view::npos || last == 0) {
    return file;
  }
  const std::size_t previous = file.rfind('/', last - 1);
  if (previous == std::string_view::npos) {
    return file;
  }
  // For "src/farlo/config.cpp" the slashes are at 9 and 3, so the result starts at 4:
  // "farlo/config.cpp".
  return file.substr(previous + 1);
}

// Starts with a comma, so the record must already hold a member. The key is not escaped and has to
// be plain text.
void appendMember(std::string& record, std::string_view key, std::string_view text) {
  record += ",\"";
  record += key;
  record += "\":\"";
  record += EscapeJsonText(text);
  record += '"';
}

}  // namespace

Frame FrameAt(std::string_view function, const SourceLocation& where) {
  return Frame{std::string(function), where.file_name(), where.line()};
}

std::string EscapeJsonText(std::string_view text) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, pos);
      if (length == 0) {
        escaped += "\\ufffd";
        ++pos;
      } else {
        escaped += text.substr(pos, length);
        pos += length;
      }
      continue;
    }
    switch (byte) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default:
        if (byte < 0x20) {
          escaped += "\\u00";
          escaped += hexDigits[byte >> 4];
          escaped += hexDigits[byte & 0x0f];
        } else {
          escaped += static_cast<char>(byte);
        }
    }
    ++pos;
  }
  return escaped;
}

std::string FormatSeconds(double secondsSinceEpoch) {
  // The floating-point std::to_chars is missing from older macOS releases, so the shortest form
  // is found the classic way: the fewest significant digits whose correctly rounded decimal reads
  // back as the same double, which is also the one nearest to it. The program never sets a
  // locale, so the decimal point is '.'.
  if (!std::isfinite(secondsSinceEpoch)) return "0";
  std::array<char, 40> scientific{};
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(scientific.data(), scientific.size(), "%.*e", digits - 1, secondsSinceEpoch);
    if (std::strtod(scientific.data(), nullptr) == secondsSinceEpoch) break;
  }
  // d.ddde[+-]XX: the significant digits, then the decimal exponent of the first.
  const std::string_view text(scientific.data());
  const std::size_t e = text.find('e');
  std::string significant;
  for (const char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') significant += c;
  }
  while (significant.size() > 1 && significant.back() == '0') significant.pop_back();
  const long exponent = std::strtol(scientific.data() + e + 1, nullptr, 10);
  const bool negative = text.front() == '-';
  std::string fixed = negative ? "-" : "";
  const long integerDigits = exponent + 1;
  if (integerDigits <= 0) {
    fixed += "0.";
    fixed.append(static_cast<std::size_t>(-integerDigits), '0');
    fixed += significant;
  } else if (static_cast<std::size_t>(integerDigits) >= significant.size()) {
    fixed += significant;
    fixed.append(static_cast<std::size_t>(integerDigits) - significant.size(), '0');
  } else {
    fixed += significant.substr(0, static_cast<std::size_t>(integerDigits));
    fixed += '.';
    fixed += significant.substr(static_cast<std::size_t>(integerDigits));
  }
  return fixed;
}

std::string FatalRecord(std::string_view errorText, double secondsSinceEpoch, const std::vector<Frame>& stack) {
  std::string record = "{\"level\":\"fatal\",\"ts\":";
  record += FormatSeconds(secondsSinceEpoch);
  if (!stack.empty()) {
    const Frame& reporter = stack.front();
    appendMember(record, "caller", std::string(trimmedPath(reporter.file)) + ":" + std::to_string(reporter.line));
  }
  appendMember(record, "msg", "error");
  appendMember(record, "error", errorText);
  if (!stack.empty()) {
    std::string trace;
    for (const Frame& frame : stack) {
      // The separator goes between frames, not after the last. Each frame takes two lines, the
      // function and then a tab with file:line; the raw line feeds are escaped by appendMember.
      if (!trace.empty()) {
        trace += '\n';
      }
      trace += frame.function;
      trace += "\n\t";
      trace += frame.file;
      trace += ':';
      trace += std::to_string(frame.line);
    }
    appendMember(record, "stacktrace", trace);
  }
  record += "}\n";
  return record;
}

void Fatal(std::string_view errorText, const std::vector<Frame>& stack) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Goes to the descriptor without stdio buffering, so _exit has no pending output to lose.
  WriteFully(STDERR_FILENO, FatalRecord(errorText, now, stack));
  // Straight out: other threads may still be running, so no exit handlers or static destructors.
  _exit(1);
}

}  // namespace platform
