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

namespace sim {

// A finite number written whole ("0.3", "-2", "1e3"); nothing for "nan", "inf", "0.3x" or an empty word.
inline std::optional<double> finiteNumber(std::string_view text) {
  double value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A whole number within long long, written in decimal.
inline std::optional<long long> wholeNumber(std::string_view text) {
  long long value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

inline std::optional<bool> truth(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// `text` in double quotes for a message: at most the first 60 bytes, control bytes, quotes and backslashes
// escaped, "..." after a cut; so a huge or binary line gives a short, printable message.
inline std::string quote(std::string_view text) {
  constexpr size_t kShown = 60;
  std::string out = "\"";
  for (unsigned char c : text.substr(0, kShown)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (text.size() > kShown) out += "...";
  return out;
}

// A message made safe to print on one line: control bytes escaped, cut after `limit` bytes with "...".
inline std::string printable(std::string_view text, size_t limit = 300) {
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace sim
