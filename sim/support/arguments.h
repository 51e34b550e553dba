// Reading a scenario command's words as values, and quoting them back in messages. The scenario checker, the
// runner and the app processes read the same words through these, so a word one accepts the others can use;
// none of them throws.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/numbers.h"

namespace sim {

// Numbers as everything reads them (base/numbers.h): a finite number written whole ("0.3", "-2", "1e3"), and
// a whole number within long long.
using base::finiteNumber;
using base::wholeNumber;

inline std::optional<bool> truth(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of `text`, or 0.
inline size_t utf8Sequence(std::string_view text) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t length = byte(0) >= 0xf0 && byte(0) <= 0xf4 ? 4 : byte(0) >= 0xe0 ? 3 : byte(0) >= 0xc2 ? 2 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  if ((byte(0) == 0xe0 && byte(1) < 0xa0) || (byte(0) == 0xed && byte(1) >= 0xa0) ||
      (byte(0) == 0xf0 && byte(1) < 0x90) || (byte(0) == 0xf4 && byte(1) >= 0x90))
    return 0;  // overlong, a surrogate, or beyond U+10FFFF
  return length;
}

// `text` for a message: at most its first `limit` bytes, with control bytes and bytes that are not UTF-8
// written as \xNN and "..." after a cut; so a huge or binary line gives a short, printable message.
inline std::string printable(std::string_view text, size_t limit = 300) {
  std::string out;
  std::string_view shown = text.substr(0, limit);
  for (size_t i = 0; i < shown.size();) {
    auto c = static_cast<unsigned char>(shown[i]);
    size_t length = c >= 0x80 ? utf8Sequence(shown.substr(i)) : 1;
    if (c < 0x20 || c == 0x7f || length == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
      ++i;
    } else {
      out.append(shown.substr(i, length));
      i += length;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

// `text` in double quotes for a message: printable(), at most 60 bytes, with quotes and backslashes escaped.
inline std::string quote(std::string_view text) {
  std::string escaped;
  for (char c : text.substr(0, 60)) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"" + printable(escaped, escaped.size()) + "\"" + (text.size() > 60 ? "..." : "");
}

}  // namespace sim
