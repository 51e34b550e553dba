// Composing the contact sheet: the renders side by side, captioned in the system font as labels draw it.
#include "sheet.h"

#include <algorithm>

#include "cg/codec.h"
#include "uikit/label.h"

namespace sim {
namespace {

// Captions in the system font, light grey on the sheet's dark grey.
constexpr double kCaptionPoints = 22;
const cg::RGBA kCaptionColour{0.94, 0.94, 0.94, 1};
constexpr int kGap = 16, kCaptionHeight = 40;

}  // namespace

ContactSheet::ContactSheet(std::vector<std::filesystem::path> files, int columns) : columns_(columns) {
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (auto& file : files) {
    std::string caption = file.stem().string().substr(std::min<size_t>(3, file.stem().string().size()));
    std::replace(caption.begin(), caption.end(), '-', ' ');  // "01-dark-blur" → "dark blur"
    tiles_.push_back({std::move(file), std::move(caption), {}});
  }
}

void ContactSheet::add(const std::filesystem::path& file, std::span<const uint8_t> rows, int width,
                       int height) {
  auto tile = std::find_if(tiles_.begin(), tiles_.end(), [&](const Tile& t) { return t.file == file; });
  if (tile == tiles_.end()) return;
  const bool again = !tile->picture.pixels.empty();
  tile->picture = cg::Bitmap::uninitialised(width, height);
  std::copy(rows.begin(), rows.end(), tile->picture.pixels.begin());
  // As the file reads back: written opaque, colour as stored and alpha dropped.
  for (size_t i = 3; i < tile->picture.pixels.size(); i += 4) tile->picture.pixels[i] = 255;
  // The page is laid out for the first tile that comes; a tile rendered again is drawn on a fresh page, so
  // that its caption is not drawn twice over.
  if (!page_ || again)
    layOut(width, height);
  else
    draw(size_t(tile - tiles_.begin()));
}

void ContactSheet::layOut(int tileWidth, int tileHeight) {
  tileWidth_ = tileWidth, tileHeight_ = tileHeight;
  const int rows = (static_cast<int>(tiles_.size()) + columns_ - 1) / columns_;
  const int width = kGap + columns_ * (tileWidth + kGap),
            height = kGap + rows * (tileHeight + kCaptionHeight + kGap);
  page_ = objc::make<cg::Context>(width, height);
  // User space is the page's pixels, top row first.
  page_->setCTM(cg::Affine{1, 0, 0, -1, 0, double(height)});
  page_->fillRect(CGRectMake(0, 0, width, height), cg::RGBA{28 / 255.0, 28 / 255.0, 28 / 255.0, 1});
  if (!font_) font_ = objc::make<ui::Font>(kCaptionPoints, 0.0);
  for (size_t i = 0; i < tiles_.size(); ++i)
    if (!tiles_[i].picture.pixels.empty()) draw(i);
}

void ContactSheet::draw(size_t index) {
  const int left = kGap + static_cast<int>(index % columns_) * (tileWidth_ + kGap);
  const int top = kGap + static_cast<int>(index / columns_) * (tileHeight_ + kCaptionHeight + kGap);
  // The renders are made at the sheet's size (render --shrink); one smaller than the first is placed as it
  // is.
  const cg::Bitmap& picture = tiles_[index].picture;
  page_->saveGState();
  page_->clipToRect(CGRectMake(left, top, tileWidth_, tileHeight_));
  // Lent to the image, not copied: the tile outlives the drawing.
  auto image =
      objc::make<cg::Image>(std::shared_ptr<const cg::Bitmap>(&picture, [](const cg::Bitmap*) {}), true);
  page_->drawImage(CGRectMake(left, top, picture.width, picture.height), *image);
  page_->restoreGState();
  ui::drawText(*page_, CGRectMake(left, top + tileHeight_ + 4, tileWidth_, kCaptionHeight - 4),
               tiles_[index].caption, *font_, kCaptionColour);
}

base::Expected<const cg::Bitmap*> ContactSheet::page() {
  // The tiles that did not come leave no gap: the others close up, laid out for the first of them.
  const size_t planned = tiles_.size();
  std::erase_if(tiles_, [](const Tile& t) { return t.picture.pixels.empty(); });
  if (tiles_.empty()) return base::unexpected("no pictures for the contact sheet");
  const cg::Bitmap& first = tiles_[0].picture;
  if (tiles_.size() != planned || first.width != tileWidth_ || first.height != tileHeight_)
    layOut(first.width, first.height);
  return &page_->bitmap();
}

base::Expected<> ContactSheet::write(const std::filesystem::path& file) {
  auto laidOut = page();
  if (!laidOut) return base::unexpected(laidOut.error());
  if (!cg::codec::writePng(file, **laidOut, true)) return base::unexpected("cannot write " + file.string());
  return {};
}

}  // namespace sim
