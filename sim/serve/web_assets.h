// The page's files, embedded into vitreo-sim when it is built (sim/web/), so it serves them from anywhere.
#pragma once

#include <span>
#include <string_view>

namespace sim {

struct WebAsset {
  std::string_view name;  // "index.html", "page.js", ...
  std::string_view type;  // its Content-Type
  std::span<const unsigned char> bytes;
};

std::span<const WebAsset> webAssets();

}  // namespace sim
