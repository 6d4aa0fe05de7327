#pragma once
// Well-formed UTF-8 as the Unicode standard tables it (Table 3-7), written from that table and not
// from the escapers, so that the fuzz targets check the escapers against an independent reading.

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

// Length of the well-formed sequence at `pos`, or 0 when none starts there.
inline std::size_t WellFormedLength(std::string_view text, std::size_t pos) {
  struct Row {
    unsigned char firstLow, firstHigh;
    std::size_t length;
    unsigned char secondLow, secondHigh;  // later bytes are always 80..BF
  };
  static constexpr Row kTable[] = {
      {0x00, 0x7f, 1, 0, 0},       {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf},
      {0xe1, 0xec, 3, 0x80, 0xbf}, {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf},
      {0xf0, 0xf0, 4, 0x90, 0xbf}, {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
  };
  const auto byte = [text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  for (const Row& row : kTable) {
    if (byte(pos) < row.firstLow || byte(pos) > row.firstHigh) continue;
    if (text.size() - pos < row.length) return 0;
    for (std::size_t i = 1; i < row.length; ++i) {
      const unsigned char low = i == 1 ? row.secondLow : 0x80;
      const unsigned char high = i == 1 ? row.secondHigh : 0xbf;
      if (byte(pos + i) < low || byte(pos + i) > high) return 0;
    }
    return row.length;
  }
  return 0;
}

inline bool IsWellFormed(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = WellFormedLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
inline std::string ReplaceIllFormed(std::string_view text) {
  std::string replaced;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = WellFormedLength(text, pos);
    if (length == 0) {
      replaced += "\xef\xbf\xbd";
      ++pos;
    } else {
      replaced += text.substr(pos, length);
      pos += length;
    }
  }
  return replaced;
}

}  // namespace fuzz
