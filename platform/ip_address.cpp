/*
 * Converts between IP text and a fixed 16-byte array with a size that says how many bytes count.
 * Parsing picks the dotted or the colon form by looking for a colon, and the colon parser hands a
 * dotted tail to the dotted one. Printing first asks To4 whether the address is IPv4 in either
 * form, and otherwise compresses the zero groups. Unused bytes are kept at zero, because equality
 * compares the whole array as well as the size.
 */
#include "platform/ip_address.hpp"

#include <cstddef>

namespace platform {

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields; leading zeros are read as decimal, never as octal, so the parser of the
// C library cannot be used here.
bool parseDotted(std::string_view text, std::uint8_t* out) {
  // Fields are stored as they are read, so a false return can leave some of them in the output;
  // ParseIP clears them.
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && isDecimalDigit(text[pos])) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      // Checking after every digit keeps the value from overflowing on long input, while any
      // number of leading zeros passes: "0010" reads as 10.
      if (value > 255) return false;
      ++pos;
    }
    if (pos == start) return false;
    out[field] = static_cast<std::uint8_t>(value);
  }
  // Leftover text fails, so "1.2.3.4.5" is refused after its fourth field.
  return pos == text.size();
}

// RFC 4291 text: up to eight groups of 1 to 4 hex digits, at most one "::" standing for one or
// more zero groups, and optionally dotted IPv4 in place of the last two groups.
bool parseIPv6(std::string_view text, std::array<std::uint8_t, 16>& out) {
  out = {};
  std::size_t filled = 0;
  std::ptrdiff_t gap = -1;  // byte offset where "::" stands

  // A leading "::" is taken here because the loop expects every group to begin with a digit; a
  // single leading colon therefore fails there.
  if (text.substr(0, 2) == "::") {
    gap = 0;
    text.remove_prefix(2);
    if (text.empty()) return true;
  }

  while (filled < out.size()) {
    std::size_t digits = 0;
    unsigned group = 0;
    while (digits < text.size() && hexValue(text[digits]) >= 0) {
      // Long digit runs merely wrap this unsigned value; the digit count check below rejects them.
      group = (group << 4) | static_cast<unsigned>(hexValue(text[digits]));
      ++digits;
    }
    if (digits < text.size() && text[digits] == '.') {
      // The text has not been advanced past the scanned digits, so parseDotted sees the first
      // field whole. It writes four bytes, hence the limit of 12.
      if (filled > 12) return false;
      if (!parseDotted(text, out.data() + filled)) return false;
      filled += 4;
      text = {};
      break;
    }
    if (digits == 0 || digits > 4) return false;
    out[filled] = static_cast<std::uint8_t>(group >> 8);
    out[filled + 1] = static_cast<std::uint8_t>(group & 0xff);
    filled += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;

    // Refuses a single trailing colon, as in "1:"; a trailing "::" is accepted below.
    if (text[0] != ':' || text.size() == 1) return false;
    text.remove_prefix(1);
    if (text[0] == ':') {
      if (gap >= 0) return false;
      gap = static_cast<std::ptrdiff_t>(filled);
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }
  // The loop also ends once 16 bytes are filled, so a ninth group would still be left here.
  if (!text.empty()) return false;

  // Eight written groups leave nothing for "::" to stand for, so a gap is then an error; fewer
  // groups need one.
  if (filled == out.size()) return gap < 0;
  if (gap < 0) return false;
  const std::size_t shift = out.size() - filled;
  // Moves the bytes after the gap to the end, last byte first so that none is overwritten before
  // it is moved. For "1::2", filled is 4, gap 2 and shift 12: bytes 3 and 2 go to 15 and 14.
  for (std::size_t i = filled; i-- > static_cast<std::size_t>(gap);) {
    out[i + shift] = out[i];
    out[i] = 0;
  }
  return true;
}

std::string hexGroup(unsigned group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xf;
    // Skips leading zeros but always prints the last digit: 0x0db8 gives "db8" and 0 gives "0".
    if (digit != 0 || started || shift == 0) {
      text += kDigits[digit];
      started = true;
    }
  }
  return text;
}

std::string dotted(const std::array<std::uint8_t, 4>& b) {
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
         std::to_string(b[3]);
}

// RFC 5952: the longest run of two or more zero groups (the first of equal runs) becomes "::".
std::string canonicalIPv6(const std::array<std::uint8_t, 16>& bytes) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  int bestStart = -1;
  // Starting at 1 with a strict comparison leaves a lone zero group as "0" and keeps the first of
  // equal runs.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment adds the last step. For 1:0:0:0:0:0:0:2 the run starts at 1 with
      // length 6, so i goes to 6, then 7, giving "1::2".
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += hexGroup(groups[i]);
  }
  return text;
}

}  // namespace

IP ParseIP(std::string_view text) {
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (parseDotted(text, ip.bytes.data())) ip.size = 4;
  } else if (parseIPv6(text, ip.bytes)) {
    ip.size = 16;
  }
  // A failed parse may have written bytes; without this, two empty IPs could compare unequal.
  if (ip.size == 0) ip.bytes = {};
  return ip;
}

IP IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  ip.size = 4;
  return ip;
}

// An IPv4-mapped array stays at 16 bytes, so it differs under == from the 4-byte IP that prints
// the same.
IP IPv6(const std::array<std::uint8_t, 16>& bytes) {
  IP ip;
  ip.bytes = bytes;
  ip.size = 16;
  return ip;
}

std::optional<std::array<std::uint8_t, 4>> To4(const IP& ip) {
  if (ip.size == 4) return std::array<std::uint8_t, 4>{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
  if (ip.size != 16) return std::nullopt;
  // The mapped form is ten zero bytes, two ff bytes, then the four IPv4 bytes.
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return std::nullopt;
  }
  if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]};
}

bool IsMulticast(const IP& ip) {
  // Matches a first byte of 224 to 239, for mapped addresses too.
  if (const auto v4 = To4(ip)) return ((*v4)[0] & 0xf0) == 0xe0;
  return ip.size == 16 && ip.bytes[0] == 0xff;
}

std::string IPString(const IP& ip) {
  if (const auto v4 = To4(ip)) return dotted(*v4);
  if (ip.size == 16) return canonicalIPv6(ip.bytes);
  return "";
}

std::string AddressString(const Address& address) {
  std::string host = IPString(address.ip);
  if (!address.zone.empty()) host += '%' + address.zone;
  const std::string port = std::to_string(address.port);
  // Decided from the printed host, not the IP size: a mapped IP without a zone prints dotted and
  // gets no brackets, while any zone brings them through its '%'.
  if (host.find_first_of(":%") != std::string::npos) return '[' + host + "]:" + port;
  return host + ':' + port;
}

}  // namespace platform
