// Numbers written as text, read one way everywhere: the simulator's arguments, the pane's cells and the
// values Settings shows. A number is written whole, in decimal ("0.3", "-2", "1e3"), with nothing around it:
// no spaces, no "+", no hexadecimal, no "nan" or "inf", and the same in every locale.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace base {

// A finite number; nothing for "nan", "inf", "0.3x", " 0.3" or an empty word.
inline std::optional<double> finiteNumber(std::string_view text) {
  double value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A whole number within long long.
inline std::optional<long long> wholeNumber(std::string_view text) {
  long long value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace base
