// The contact sheet: renders of the lock screen side by side, each with its caption drawn in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cg/bitmap.h"

namespace sim {

struct Tile {
  cg::Bitmap picture;  // a screen render's pixels
  std::string caption;
};

// Writes the tiles as they are, in rows of `columns`, captions below. False on failure.
bool writeContactSheet(const std::vector<Tile>& tiles, int columns, const std::filesystem::path& file,
                       std::string& error);

}  // namespace sim
