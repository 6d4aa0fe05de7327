#include "platform/net_error.hpp"

#include <string.h>

namespace platform {

namespace {

// strerror_r comes in two shapes: the XSI one returns a status and fills the buffer, the GNU one
// returns the text (which may or may not live in the buffer). Overloading on the result picks
// whichever the C library declares.
[[maybe_unused]] const char* reasonFrom(int status, const char* buffer) {
  return status == 0 || buffer[0] != '\0' ? buffer : nullptr;
}
[[maybe_unused]] const char* reasonFrom(const char* text, const char*) { return text; }

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Reasons read as part of a sentence, so the capital the C library gives them goes; an
// abbreviation that opens the text ("RFS", "I/O") keeps its letters.
void lowerFirstLetter(std::string& text) {
  if (text.empty() || !isUpper(text[0])) return;
  if (text.size() > 1 && (isUpper(text[1]) || text[1] == '/')) return;
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
}

}  // namespace

std::string ErrnoText(int errnoValue) {
  char buffer[256] = {};
  const char* reason = reasonFrom(strerror_r(errnoValue, buffer, sizeof buffer), buffer);
  std::string text = reason != nullptr && reason[0] != '\0' ? reason : "unknown error " + std::to_string(errnoValue);
  lowerFirstLetter(text);
  return text;
}

std::string SyscallCause(std::string_view syscall, int errnoValue) {
  std::string text(syscall);
  text += ": ";
  text += ErrnoText(errnoValue);
  return text;
}

std::string OpErrorText(std::string_view op, std::string_view network, const Address* source, const Address* address,
                        std::string_view cause) {
  std::string text(op);
  if (!network.empty()) {
    text += ' ';
    text += network;
  }
  if (source != nullptr && address != nullptr) {
    text += ' ' + AddressString(*source) + "->" + AddressString(*address);
  } else if (source != nullptr || address != nullptr) {
    text += ' ' + AddressString(source != nullptr ? *source : *address);
  }
  text += ": ";
  text += cause;
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errnoValue) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnoValue);
  return text;
}

}  // namespace platform
