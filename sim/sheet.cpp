// Composing the contact sheet: the renders side by side, captioned in the system font as labels draw it.
#include "sheet.h"

#include "cg/CoreGraphics.h"
#include "cg/codec.h"
#include "uikit/label.h"

namespace sim {
namespace {

// Captions in the system font, light grey on the sheet's dark grey.
constexpr double kCaptionPoints = 22;
const cg::RGBA kCaptionColour{0.94, 0.94, 0.94, 1};

}  // namespace

bool writeContactSheet(const std::vector<Tile>& tiles, int columns, const std::filesystem::path& file,
                       std::string& error) {
  if (tiles.empty()) {
    error = "no pictures for the contact sheet";
    return false;
  }
  const int tileW = tiles[0].picture.width, tileH = tiles[0].picture.height;
  const int gap = 16, captionH = 40, rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
  const int width = gap + columns * (tileW + gap), height = gap + rows * (tileH + captionH + gap);
  auto page = objc::make<cg::Context>(width, height);
  // User space is the page's pixels, top row first.
  page->setCTM(cg::Affine{1, 0, 0, -1, 0, double(height)});
  page->fillRect(CGRectMake(0, 0, width, height), cg::RGBA{28 / 255.0, 28 / 255.0, 28 / 255.0, 1});
  auto font = objc::make<ui::Font>(kCaptionPoints, 0.0);
  for (size_t i = 0; i < tiles.size(); ++i) {
    int left = gap + static_cast<int>(i % columns) * (tileW + gap);
    int top = gap + static_cast<int>(i / columns) * (tileH + captionH + gap);
    // The renders are made at the sheet's size (render --shrink); one smaller than the first is placed as it
    // is.
    const cg::Bitmap& picture = tiles[i].picture;
    page->saveGState();
    page->clipToRect(CGRectMake(left, top, tileW, tileH));
    // Lent to the image, not copied: the tiles outlive the page.
    auto image =
        objc::make<cg::Image>(std::shared_ptr<const cg::Bitmap>(&picture, [](const cg::Bitmap*) {}), true);
    page->drawImage(CGRectMake(left, top, picture.width, picture.height), *image);
    page->restoreGState();
    ui::drawText(*page, CGRectMake(left, top + tileH + 4, tileW, captionH - 4), tiles[i].caption, *font,
                 kCaptionColour);
  }
  if (!cg::codec::writePng(file, page->bitmap(), true)) {
    error = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace sim
