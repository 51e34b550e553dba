// The contact sheet: renders of the lock screen side by side, each with its caption drawn in.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "cg/CoreGraphics.h"
#include "uikit/label.h"

namespace sim {

// The sheet made while the run goes on. Its tiles are the renders to `files` (in name order, `columns` to a
// row, each captioned with its file's name: "01-dark-blur.png" is "dark blur"); each is drawn in as its file
// is written, so that the end of the run only encodes the page.
class ContactSheet {
 public:
  ContactSheet(std::vector<std::filesystem::path> files, int columns);
  // A render's file was written: drawn in when it is one of the tiles (a tile rendered again is drawn again).
  // One thread at a time.
  void add(const std::filesystem::path& file, std::span<const uint8_t> rows, int width, int height);
  // The page of the tiles there are, laid out again when some did not come; an error when none did. It stays
  // as it is while no tile is added.
  base::Expected<const cg::Bitmap*> page();
  // Writes the page; an error when there are no tiles or the file cannot be written.
  base::Expected<> write(const std::filesystem::path& file);

 private:
  struct Tile {
    std::filesystem::path file;
    std::string caption;
    cg::Bitmap picture;  // as the file reads back; empty until it comes
  };
  // Lays the page out for tiles of this size and draws every tile there is.
  void layOut(int tileWidth, int tileHeight);
  void draw(size_t index);

  int columns_;
  std::vector<Tile> tiles_;
  int tileWidth_ = 0, tileHeight_ = 0;
  objc::Ref<cg::Context> page_;  // laid out for the first tile of all (nil until it comes)
  objc::Ref<ui::Font> font_;
};

}  // namespace sim
