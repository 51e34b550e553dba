// Which strings a property list holds faithfully, shared by the readers and the writer. Pure; any thread.
#pragma once

#include <string_view>

namespace plist::detail {

// True when `s` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points
// past U+10FFFF. libplist's binary writer converts strings to UTF-16 and silently drops what is not.
inline bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xbf) return false;
    }
    i += length;
  }
  return true;
}

// The bytes a binary list stores `s` in (ASCII as is, anything else as UTF-16), which is what a reader counts
// against Limits::maxBytes. `s` must be well-formed UTF-8.
inline size_t binaryStoredSize(std::string_view s) {
  size_t units = 0;
  bool ascii = true;
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) ascii = false;
    if ((byte & 0xc0) != 0x80) ++units;  // a sequence's first byte: one UTF-16 unit ...
    if (byte >= 0xf0) ++units;           // ... or two, beyond the basic plane
  }
  return ascii ? s.size() : 2 * units;
}

// Text that survives a trip through libplist: well-formed UTF-8 with no NUL (its C strings end there).
inline bool isStorableText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && isValidUtf8(s);
}

}  // namespace plist::detail
