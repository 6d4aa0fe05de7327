#pragma once
// UTF-8 validity as the text escapers need it: strict sequences only, so overlong forms, encoded
// surrogates, code points above U+10FFFF and truncated sequences all count as stray bytes.

#include <cstddef>
#include <string_view>

namespace platform {

// Length of the valid UTF-8 sequence that starts at `pos` (1 for ASCII), or 0 when the byte there
// does not begin one.
inline std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
  const auto byteAt = [text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // The second byte's range is what rules out overlongs, surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) {
      low = 0xa0;
    } else if (lead == 0xed) {
      high = 0x9f;
    }
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) {
      low = 0x90;
    } else if (lead == 0xf4) {
      high = 0x8f;
    }
  } else {
    return 0;
  }
  if (text.size() - pos < length) {
    return 0;
  }
  const unsigned char second = byteAt(pos + 1);
  if (second < low || second > high) {
    return 0;
  }
  for (std::size_t index = pos + 2; index < pos + length; ++index) {
    if ((byteAt(index) & 0xc0) != 0x80) {
      return 0;
    }
  }
  return length;
}

}  // namespace platform
