// Colours and rectangles for the state dump.
#include "values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "uikit/views.h"

namespace sim {

Json colourText(const objc::id& colour) {
  auto c = objc::cast<ui::Color>(colour);
  if (!c) return nullptr;
  // Clamping first keeps each component at two hex digits: 0.8 becomes 204, written CC, and 1.2
  // becomes FF.
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  char text[16];
  std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", byte(c->rgba().r), byte(c->rgba().g),
                byte(c->rgba().b), byte(c->rgba().a));
  return text;
}

Json rect(CGRect r) {
  return Json::Array{r.origin.x, r.origin.y, r.size.width, r.size.height};
}

double shortest(double value) {
  // Only a value that a float holds exactly is shortened: 0.8f widened prints as "0.8" with seven
  // digits and reads back as 0.8.
  if (static_cast<double>(static_cast<float>(value)) != value) return value;
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value);
  return std::strtod(text, nullptr);
}

}  // namespace sim
