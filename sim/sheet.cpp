// Composing the contact sheet, with a small bitmap font of our own for the captions.
#include "sheet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>

#include "cg/codec.h"

namespace sim {
namespace {

// 5 × 7 glyphs, one string of seven rows each ('#' is ink).
const std::map<char, std::array<const char*, 7>>& glyphs() {
  static const std::map<char, std::array<const char*, 7>> font = {
      {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
      {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
      {'C', {" ####", "#    ", "#    ", "#    ", "#    ", "#    ", " ####"}},
      {'D', {"#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "}},
      {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
      {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
      {'G', {" ####", "#    ", "#    ", "#  ##", "#   #", "#   #", " ####"}},
      {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
      {'I', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "#####"}},
      {'J', {"    #", "    #", "    #", "    #", "#   #", "#   #", " ### "}},
      {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
      {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
      {'M', {"#   #", "## ##", "# # #", "#   #", "#   #", "#   #", "#   #"}},
      {'N', {"#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"}},
      {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
      {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
      {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
      {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
      {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
      {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
      {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
      {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
      {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"}},
      {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
      {'Y', {"#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "}},
      {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
      {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
      {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
      {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
      {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
      {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
      {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
      {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
      {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
      {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
      {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
      {'.', {"     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "}},
      {',', {"     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "}},
      {':', {"     ", " ##  ", " ##  ", "     ", " ##  ", " ##  ", "     "}},
      {'-', {"     ", "     ", "     ", "#####", "     ", "     ", "     "}},
      {'#', {" # # ", " # # ", "#####", " # # ", "#####", " # # ", " # # "}},
      {'(', {"   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "}},
      {')', {" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "}},
      {'/', {"    #", "    #", "   # ", "  #  ", " #   ", "#    ", "#    "}},
  };
  return font;
}

void drawText(cg::Bitmap& page, int x, int y, int scale, const std::string& text) {
  for (char raw : text) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
    auto glyph = glyphs().find(c);
    if (glyph != glyphs().end())
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (glyph->second[row][col] == '#')
            for (int dy = 0; dy < scale; ++dy)
              for (int dx = 0; dx < scale; ++dx) {
                int px = x + col * scale + dx, py = y + row * scale + dy;
                if (px < 0 || py < 0 || px >= page.width || py >= page.height) continue;
                uint8_t* p = page.row(py) + 4 * px;
                p[0] = p[1] = p[2] = 240, p[3] = 255;
              }
    x += 6 * scale;
  }
}

}  // namespace

bool writeContactSheet(const std::vector<Tile>& tiles, int columns, const std::filesystem::path& file,
                       std::string& error) {
  if (tiles.empty()) {
    error = "no pictures for the contact sheet";
    return false;
  }
  std::vector<objc::Ref<cg::Image>> pictures;
  for (const Tile& t : tiles) {
    auto picture = cg::codec::decodeFile(t.picture);
    if (!picture) {
      error = "cannot read " + t.picture.string();
      return false;
    }
    pictures.push_back(picture);
  }
  const int tileW = pictures[0]->width(), tileH = pictures[0]->height();
  const int gap = 16, captionH = 40, rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
  cg::Bitmap page(gap + columns * (tileW + gap), gap + rows * (tileH + captionH + gap));
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x) {
      uint8_t* p = page.row(y) + 4 * x;
      p[0] = p[1] = p[2] = 28, p[3] = 255;
    }
  for (size_t i = 0; i < tiles.size(); ++i) {
    int left = gap + static_cast<int>(i % columns) * (tileW + gap);
    int top = gap + static_cast<int>(i / columns) * (tileH + captionH + gap);
    // The renders are made at the sheet's size (render --shrink); one smaller than the first is placed as it
    // is.
    const cg::Bitmap& source = pictures[i]->bitmap();
    const size_t rowBytes = 4 * size_t(std::min(tileW, source.width));
    for (int y = 0; y < std::min(tileH, source.height); ++y)
      std::memcpy(page.row(top + y) + 4 * left, source.row(y), rowBytes);
    drawText(page, left, top + tileH + 12, 3, tiles[i].caption);
  }
  if (!cg::codec::writePng(file, page, true)) {
    error = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace sim
