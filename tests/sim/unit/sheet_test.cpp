// The contact sheet drawn as its tiles come: whatever order they come in, a tile rendered again, or a tile
// that never comes, the page is the one made from the tiles there are at the end.
#include "sheet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cg/codec.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

class ContactSheetTest : public TempDirTest {};

cg::Bitmap tile(int width, int height, uint8_t shade) {
  cg::Bitmap b(width, height);
  for (size_t i = 0; i < b.pixels.size(); i += 4)
    b.pixels[i] = shade, b.pixels[i + 1] = uint8_t(i / 4 % 199), b.pixels[i + 2] = 40, b.pixels[i + 3] = 200;
  return b;
}

struct Came {
  int name;  // the tile "0N-tile-N.png"
  const cg::Bitmap* pixels;
};

// The page's pixels for tiles planned as `planned` (their numbers) that come as `came`, in that order.
cg::Bitmap page(const fs::path& dir, const std::vector<int>& planned, const std::vector<Came>& came) {
  const auto file = [&dir](int n) {
    return dir / ("0" + std::to_string(n) + "-tile-" + std::to_string(n) + ".png");
  };
  std::vector<fs::path> files;
  for (int n : planned) files.push_back(file(n));
  sim::ContactSheet sheet(files, 2);
  for (const Came& c : came)
    sheet.add(file(c.name), std::span(c.pixels->pixels.data(), c.pixels->pixels.size()), c.pixels->width,
              c.pixels->height);
  auto written = sheet.write(dir / "sheet.png");
  EXPECT_TRUE(written) << written.error();
  auto read = cg::codec::decodeFile(dir / "sheet.png");
  return read ? read->bitmap() : cg::Bitmap();
}

TEST_F(ContactSheetTest, ThePageIsTheTilesThereAreInNameOrder) {
  const cg::Bitmap a = tile(30, 20, 10), b = tile(30, 20, 90), c = tile(30, 20, 170),
                   small = tile(12, 9, 250);
  const cg::Bitmap inOrder = page(dir, {1, 2, 3}, {{1, &a}, {2, &b}, {3, &c}});
  ASSERT_GT(inOrder.width, 0);
  EXPECT_EQ(page(dir, {3, 1, 2}, {{3, &c}, {2, &b}, {1, &a}}).pixels, inOrder.pixels) << "any order";
  EXPECT_EQ(page(dir, {1, 2, 3}, {{1, &a}, {2, &c}, {3, &c}, {2, &b}}).pixels, inOrder.pixels)
      << "a tile rendered again is drawn once, as last rendered";
  EXPECT_EQ(page(dir, {1, 2, 3, 4}, {{1, &a}, {3, &c}, {2, &b}}).pixels, inOrder.pixels)
      << "a tile that never came leaves no gap";
  // The page is laid out for the first tile in name order, whichever came first.
  const cg::Bitmap smallFirst = page(dir, {1, 2}, {{1, &small}, {2, &a}});
  EXPECT_EQ(page(dir, {1, 2}, {{2, &a}, {1, &small}}).pixels, smallFirst.pixels);
  EXPECT_LT(smallFirst.width, inOrder.width);
}

TEST_F(ContactSheetTest, NoTilesIsAnError) {
  sim::ContactSheet sheet({dir / "01-a.png"}, 3);
  auto written = sheet.write(dir / "sheet.png");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "no pictures for the contact sheet");
  EXPECT_FALSE(fs::exists(dir / "sheet.png"));
}

}  // namespace
