// Drawing into cg::Context checked against the reference renderer (tables and seeded random scripts), plus
// exact checks of the conventions: the vertical flip, pixel-centre coverage, premultiplication, group
// opacity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pixman.h>

#include "cg/bitmap.h"
#include "reference.h"

namespace {

using cg::Affine;
using cg::RGBA;

// One drawing step, applied alike to a context and to the reference. A snapshot makes an image of the
// context, which must show the reference as it was then, however the context changes afterwards.
struct Op {
  enum Kind { SetCTM, Fill, Image, Begin, End, Snapshot } kind = Fill;
  Affine ctm;
  CGRect rect;
  RGBA colour;
  double alpha = 1;
  int image = 0;  // index into testImages()
};
using Script = std::vector<Op>;

Op setCTM(Affine m) {
  return {Op::SetCTM, m, {}, {}, 1, 0};
}
Op fill(CGRect r, RGBA c, double alpha = 1) {
  return {Op::Fill, {}, r, c, alpha, 0};
}
Op image(CGRect r, int which, double alpha = 1) {
  return {Op::Image, {}, r, {}, alpha, which};
}
Op begin(double alpha) {
  return {Op::Begin, {}, {}, {}, alpha, 0};
}
Op end() {
  return {Op::End, {}, {}, {}, 1, 0};
}
Op snapshot() {
  return {Op::Snapshot, {}, {}, {}, 1, 0};
}

Affine flip(double height) {
  return {1, 0, 0, -1, 0, height};
}

cg::Bitmap bitmapOf(int w, int h, std::vector<uint8_t> rgba) {
  cg::Bitmap b(w, h);
  b.pixels.assign(rgba.begin(), rgba.end());
  return b;
}

cg::Bitmap gradient(int w, int h) {
  cg::Bitmap b(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      p[0] = uint8_t(x), p[1] = uint8_t(x * 7 + y * 50), p[2] = uint8_t(255 - x), p[3] = 255;
    }
  }
  return b;
}

// The picture with alphas that vary from pixel to pixel (colour left as it is).
cg::Bitmap withAlphas(cg::Bitmap b) {
  for (size_t i = 3; i < b.pixels.size(); i += 4) b.pixels[i] = uint8_t(i * 37);
  return b;
}

// Pictures with every pixel distinct, so a wrong sample or orientation shows.
const std::vector<objc::Ref<cg::Image>>& testImages() {
  static const std::vector<objc::Ref<cg::Image>> images = {
      // 0: 2 × 2, opaque colours: red, green / blue, white.
      objc::make<cg::Image>(
          bitmapOf(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255})),
      // 1: 3 × 2 with partial and zero alpha (premultiplied).
      objc::make<cg::Image>(bitmapOf(3, 2, {128, 0,  0,  128, 0, 64, 0, 128, 0,   0,   255, 255,
                                            10,  20, 30, 40,  0, 0,  0, 0,   200, 100, 50,  255})),
      // 2: 2 × 1 marked opaque whose alpha bytes say otherwise: drawn as alpha 255.
      objc::make<cg::Image>(bitmapOf(2, 1, {90, 30, 10, 0, 5, 200, 60, 100}), true),
      // 3: 375 × 2, a screen's width in points, neighbours distinct.
      objc::make<cg::Image>(gradient(375, 2)),
      // 4: 12 × 6 marked opaque, its alpha bytes all over the place.
      objc::make<cg::Image>(withAlphas(gradient(12, 6)), true),
      // 5: 4 × 2, translucent above and transparent black below.
      objc::make<cg::Image>(bitmapOf(4, 2, {128, 0, 0, 128, 0, 64, 0, 128, 0, 0, 255, 255, 10, 20, 30, 40,  //
                                            0,   0, 0, 0,   0, 0,  0, 0,   0, 0, 0,   0,   0,  0,  0,  0})),
  };
  return images;
}

std::string describe(const Script& script) {
  std::ostringstream out;
  for (const Op& op : script) {
    const CGRect& r = op.rect;
    switch (op.kind) {
      case Op::SetCTM:
        out << "  ctm [" << op.ctm.a << " " << op.ctm.b << " " << op.ctm.c << " " << op.ctm.d << " "
            << op.ctm.tx << " " << op.ctm.ty << "]\n";
        break;
      case Op::Fill:
        out << "  fill (" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height
            << ") rgba(" << op.colour.r << ", " << op.colour.g << ", " << op.colour.b << ", " << op.colour.a
            << ") alpha " << op.alpha << "\n";
        break;
      case Op::Image:
        out << "  image " << op.image << " (" << r.origin.x << ", " << r.origin.y << ", " << r.size.width
            << ", " << r.size.height << ") alpha " << op.alpha << "\n";
        break;
      case Op::Begin:
        out << "  begin layer alpha " << op.alpha << "\n";
        break;
      case Op::End:
        out << "  end layer\n";
        break;
      case Op::Snapshot:
        out << "  snapshot\n";
        break;
    }
  }
  return out.str();
}

// The differing pixels of `got` and `want`, up to eight of them, with `what` naming the picture.
std::string differences(const cg::Bitmap& got, const cg::Bitmap& want, const std::string& what) {
  std::ostringstream out;
  int differing = 0;
  for (int y = 0; y < want.height; ++y) {
    for (int x = 0; x < want.width; ++x) {
      const uint8_t* g = got.row(y) + 4 * x;
      const uint8_t* w = want.row(y) + 4 * x;
      bool same = true;
      for (int k = 0; k < 4; ++k) same = same && std::abs(g[k] - w[k]) <= 1;
      if (!same && ++differing <= 8) {
        out << "  " << what << " pixel (" << x << ", row " << y << "): got " << int(g[0]) << " " << int(g[1])
            << " " << int(g[2]) << " " << int(g[3]) << ", reference " << int(w[0]) << " " << int(w[1]) << " "
            << int(w[2]) << " " << int(w[3]) << "\n";
      }
    }
  }
  if (differing > 8) out << "  ... " << differing << " pixels of the " << what << " differ\n";
  return out.str();
}

// Runs `script` on a context and on the reference; empty when every channel of the context and of every
// snapshot agrees within ±1, else the differences.
std::string compare(int w, int h, const Script& script) {
  cg::Context context(w, h);
  reference::Canvas expected(w, h);
  std::vector<std::pair<objc::Ref<cg::Image>, cg::Bitmap>> snapshots;
  for (const Op& op : script) {
    switch (op.kind) {
      case Op::SetCTM:
        context.setCTM(op.ctm);
        expected.setCTM(op.ctm);
        break;
      case Op::Fill:
        context.fillRect(op.rect, op.colour, op.alpha);
        expected.fillRect(op.rect, op.colour, op.alpha);
        break;
      case Op::Image: {
        const cg::Image& img = *testImages()[op.image];
        context.drawImage(op.rect, img, op.alpha);
        expected.drawImage(op.rect, img.bitmap(), img.isOpaque(), op.alpha);
        break;
      }
      case Op::Begin:
        context.beginTransparencyLayer(op.alpha);
        expected.beginTransparencyLayer(op.alpha);
        break;
      case Op::End:
        context.endTransparencyLayer();
        expected.endTransparencyLayer();
        break;
      case Op::Snapshot:
        snapshots.emplace_back(context.makeImage(), expected.pixels());
        break;
    }
  }
  std::string out = differences(context.bitmap(), expected.pixels(), "context");
  for (size_t i = 0; i < snapshots.size(); ++i)
    out += differences(snapshots[i].first->bitmap(), snapshots[i].second, "snapshot " + std::to_string(i));
  return out;
}

const RGBA kRed{1, 0, 0, 1}, kGreen{0, 1, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};

struct Case {
  const char* name;
  int width, height;
  Script script;
};

TEST(DrawingMatchesReference, OnSmallCases) {
  const Affine mirrorX{-1, 0, 0, 1, 4, 0};              // x → 4 - x
  const Affine quarterTurn{0, 1, -1, 0, 3, 0};          // (x, y) → (3 - y, x)
  const Affine rotated{0.8, 0.6, -0.6, 0.8, 2.1, 0.3};  // about 37° about a point off the pixel grid
  const std::vector<Case> cases = {
      {"opaque fill", 4, 3, {fill(CGRectMake(0, 0, 4, 3), kRed)}},
      {"half alpha over opaque",
       4,
       3,
       {fill(CGRectMake(0, 0, 4, 3), kBlue), fill(CGRectMake(1, 0, 2, 3), kRed, 0.5)}},
      {"colour alpha times alpha", 4, 3, {fill(CGRectMake(0, 0, 4, 3), RGBA{0.2, 0.7, 0.4, 0.6}, 0.5)}},
      {"overlapping translucent fills",
       4,
       3,
       {fill(CGRectMake(0, 0, 3, 2), RGBA{1, 0.5, 0, 0.7}),
        fill(CGRectMake(1, 1, 3, 2), RGBA{0, 0.3, 1, 0.4}), fill(CGRectMake(2, 0, 1, 3), kGreen, 0.25)}},
      {"fractional edges",
       4,
       3,
       {fill(CGRectMake(0.4, 0.6, 2.2, 1.5), kRed), fill(CGRectMake(2.5, 0.5, 1, 1), kBlue)}},
      {"partly outside", 4, 3, {fill(CGRectMake(-2, -1, 4, 3), kRed), fill(CGRectMake(3, 2, 10, 10), kBlue)}},
      {"zero and negative sizes",
       4,
       3,
       {fill(CGRectMake(1, 0, 0, 3), kRed), fill(CGRectMake(0, 1, 4, 0), kRed),
        fill(CGRectMake(3, 3, -2, -1), kBlue)}},
      {"flipped fill",
       4,
       3,
       {setCTM(flip(3)), fill(CGRectMake(0, 0, 4, 1), kRed), fill(CGRectMake(1, 1, 2, 1), kBlue)}},
      {"mirrored and doubled", 4, 3, {setCTM({-2, 0, 0, 2, 4, 0}), fill(CGRectMake(0, 0, 1, 1), kRed)}},
      {"mirrored fill", 4, 3, {setCTM(mirrorX), fill(CGRectMake(0, 0, 1, 2), kRed)}},
      {"image without flip", 4, 3, {image(CGRectMake(1, 0, 2, 2), 0)}},
      {"image with flip", 4, 3, {setCTM(flip(3)), image(CGRectMake(1, 0, 2, 2), 0)}},
      {"image mirrored", 4, 3, {setCTM(mirrorX), image(CGRectMake(0, 1, 2, 2), 0)}},
      {"image scaled up", 4, 3, {setCTM({2, 0, 0, 1.5, 0, 0}), image(CGRectMake(0, 0, 2, 2), 0)}},
      {"image scaled down", 4, 3, {image(CGRectMake(0, 0, 3, 1), 1)}},
      {"image shrunk unevenly onto whole pixels", 4, 3, {image(CGRectMake(1, 1, 2, 1), 1)}},
      {"image shrunk, then at another size, then again",
       4,
       3,
       {image(CGRectMake(0, 0, 2, 1), 1), image(CGRectMake(2, 0, 1, 1), 1),
        image(CGRectMake(1, 2, 2, 1), 1)}},
      {"screen-wide image shrunk by three", 125, 1, {setCTM(flip(1)), image(CGRectMake(0, 0, 125, 1), 3)}},
      {"image stretched onto an odd rect", 4, 3, {image(CGRectMake(0.25, 0, 3.5, 3), 1)}},
      {"image at half alpha",
       4,
       3,
       {fill(CGRectMake(0, 0, 4, 3), kWhite), image(CGRectMake(0, 0, 3, 2), 1, 0.5)}},
      {"image partly outside", 4, 3, {setCTM(flip(3)), image(CGRectMake(2, -1, 3, 2), 1)}},
      {"opaque-marked image",
       4,
       3,
       {fill(CGRectMake(0, 0, 4, 3), kBlue), image(CGRectMake(0, 0, 4, 2), 2, 0.5)}},
      {"empty image rect", 4, 3, {image(CGRectMake(1, 1, 0, 2), 0), image(CGRectMake(1, 1, 2, 0), 0)}},
      {"quarter turn",
       4,
       3,
       {setCTM(quarterTurn), fill(CGRectMake(0, 0, 2, 1), kRed), image(CGRectMake(1, 1, 2, 2), 0)}},
      {"quarter turn, opaque-marked image", 4, 3, {setCTM(quarterTurn), image(CGRectMake(0, 0, 2, 3), 2)}},
      {"rotated",
       6,
       5,
       {setCTM(rotated), fill(CGRectMake(0, 0, 3, 2), kRed, 0.7), image(CGRectMake(1, 1, 3, 2), 1)}},
      {"rotated, opaque-marked image", 6, 5, {setCTM(rotated), image(CGRectMake(0, -1, 4, 2), 2)}},
      {"screen-wide image at scale 3",
       1125,
       6,
       {setCTM({3, 0, 0, -3, 0, 6}), image(CGRectMake(0, 0, 375, 2), 3)}},
      {"translucent image enlarged three times over a translucent colour, partly outside",
       12,
       7,
       {fill(CGRectMake(0, 0, 12, 7), RGBA{0.2, 0.6, 0.9, 0.7}), setCTM({3, 0, 0, -3, 0, 7}),
        image(CGRectMake(-0.5, 0, 3, 2), 1), image(CGRectMake(2, 1, 3, 2), 1)}},
      {"opaque-marked image enlarged twice over a colour",
       12,
       5,
       {fill(CGRectMake(0, 0, 12, 5), kBlue, 0.5), setCTM({2, 0, 0, -2, 1, 5}),
        image(CGRectMake(1, 0, 2, 1), 2), image(CGRectMake(-1, 1, 2, 1), 2)}},
      {"translucent image enlarged three times at 0.4, over a colour",
       12,
       7,
       {fill(CGRectMake(0, 0, 12, 7), RGBA{0.2, 0.6, 0.9, 0.7}), setCTM({3, 0, 0, -3, 0, 7}),
        image(CGRectMake(0, 0, 3, 2), 1, 0.4), image(CGRectMake(2, 0, 2, 1), 2, 0.6)}},
      {"images enlarged three times at a fractional offset, as a sliding screen draws them",
       12,
       9,
       {fill(CGRectMake(0, 0, 12, 9), kBlue, 0.5), setCTM({3, 0, 0, -3, 0, 9}),
        image(CGRectMake(0, -0.307, 3, 2), 1, 0.5), image(CGRectMake(0, 1.71, 4, 2), 5),
        image(CGRectMake(0, 0.213, 2, 1), 2)}},
      {"an image enlarged with its row edges on pixel centres, which sampling settles towards the later row",
       12,
       9,
       {setCTM({3, 0, 0, -3, 0, 9}), image(CGRectMake(0, 1.0 / 6, 3, 2), 1, 0.5)}},
      {"opaque picture over everything, then a translucent one enlarged three times over all of it",
       12,
       6,
       {setCTM(flip(6)), image(CGRectMake(0, 0, 12, 6), 4), setCTM({3, 0, 0, -3, 0, 6}),
        image(CGRectMake(0, 0, 4, 2), 5)}},
      {"opaque picture over everything, then a snapshot, a fill, and a picture enlarged over part",
       12,
       6,
       {setCTM(flip(6)), image(CGRectMake(0, 0, 12, 6), 4), snapshot(),
        fill(CGRectMake(2, 1, 5, 3), kRed, 0.4), image(CGRectMake(0, 0, 12, 6), 4),
        setCTM({3, 0, 0, -3, 0, 6}), image(CGRectMake(1, 0, 4, 2), 5)}},
      {"opaque picture over everything, then a faded one enlarged over all of it at a fractional offset",
       12,
       6,
       {setCTM(flip(6)), image(CGRectMake(0, 0, 12, 6), 4), setCTM({3, 0, 0, -3, 0, 6}),
        image(CGRectMake(0, -0.1, 4, 2), 5, 0.5)}},
      {"opaque picture over everything, then one enlarged over all of it in a layer",
       12,
       6,
       {setCTM(flip(6)), image(CGRectMake(0, 0, 12, 6), 4), begin(0.7), setCTM({3, 0, 0, -3, 0, 6}),
        image(CGRectMake(0, 0, 4, 2), 5), end()}},
      {"screen-wide image halved",
       375,
       2,
       {setCTM({1, 0, 0, -1, 0, 2}), image(CGRectMake(0, 0, 187.5, 1), 3)}},
      {"layer at half alpha",
       4,
       3,
       {fill(CGRectMake(0, 0, 4, 3), kBlue), begin(0.5), fill(CGRectMake(0, 0, 3, 2), kRed),
        fill(CGRectMake(1, 1, 3, 2), kGreen, 0.8), end()}},
      {"nested layers",
       4,
       3,
       {fill(CGRectMake(0, 0, 2, 3), kWhite), begin(0.6), fill(CGRectMake(0, 0, 3, 3), kRed), begin(0.5),
        image(CGRectMake(1, 0, 3, 2), 1), fill(CGRectMake(2, 1, 2, 2), kBlue, 0.5), end(),
        fill(CGRectMake(0, 2, 4, 1), kGreen, 0.3), end()}},
      {"unbalanced end",
       4,
       3,
       {fill(CGRectMake(0, 0, 2, 2), kRed), end(), fill(CGRectMake(1, 1, 2, 2), kBlue, 0.5)}},
      {"layer left open",
       4,
       3,
       {fill(CGRectMake(0, 0, 2, 2), kRed), begin(1), fill(CGRectMake(0, 0, 4, 3), kBlue)}},
      {"layer at zero alpha", 4, 3, {begin(0), fill(CGRectMake(0, 0, 4, 3), kRed), end()}},
  };
  for (const Case& c : cases) {
    std::string diff = compare(c.width, c.height, c.script);
    EXPECT_EQ(diff, "") << c.name << " on " << c.width << " x " << c.height << ":\n" << describe(c.script);
  }
}

// Random scripts on small contexts. Transforms scale by ±1 or ±2 and image rectangles are whole multiples of
// the image size, so no pixel centre falls on a source pixel's edge, where rounding may pick either side.
TEST(DrawingMatchesReference, OnSeededRandomScripts) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto real = [&] { return std::uniform_real_distribution<double>(0, 1)(rng); };
    int w = pick(1, 7), h = pick(1, 5);
    Script script;
    int open = 0;
    for (int n = pick(1, 8); n > 0; --n) {
      switch (pick(0, 6)) {
        case 0: {
          double sx = pick(0, 1) ? 1 : 2, sy = pick(0, 1) ? 1 : 2;
          if (pick(0, 1)) sx = -sx;
          if (pick(0, 1)) sy = -sy;
          script.push_back(setCTM({sx, 0, 0, sy, double(pick(-2, w + 2)), double(pick(-2, h + 2))}));
          break;
        }
        case 1:
        case 2:
          script.push_back(fill(CGRectMake(pick(-4, 2 * w) / 2.0, pick(-4, 2 * h) / 2.0,
                                           pick(-4, 2 * w) / 2.0, pick(-4, 2 * h) / 2.0),
                                RGBA{real(), real(), real(), pick(0, 1) ? 1 : real()},
                                pick(0, 2) ? 1 : real()));
          break;
        case 3: {
          int which = pick(0, 2);
          const cg::Image& img = *testImages()[which];
          int kx = pick(1, 2), ky = pick(1, 2);
          script.push_back(image(CGRectMake(pick(-3, w), pick(-3, h), kx * img.width(), ky * img.height()),
                                 which, pick(0, 1) ? 1 : real()));
          break;
        }
        case 4:
          script.push_back(begin(real()));
          ++open;
          break;
        case 5:
          if (open || pick(0, 3) == 0) script.push_back(end());
          if (open) --open;
          break;
        case 6:
          script.push_back(snapshot());
          break;
      }
    }
    std::string diff = compare(w, h, script);
    EXPECT_EQ(diff, "") << "seed " << seed << " on " << w << " x " << h << ":\n" << describe(script);
  }
}

// `picture` with each pixel a k × k square, as nearest sampling enlarges it.
cg::Bitmap enlarged(const cg::Bitmap& picture, int k) {
  cg::Bitmap out(picture.width * k, picture.height * k);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) std::memcpy(out.row(y) + 4 * x, picture.row(y / k) + 4 * (x / k), 4);
  return out;
}

// What the compositing library makes of `picture` (marked opaque or not) at `opacity` OVER `behind` (marked
// opaque or not), the picture's top-left pixel on pixel (x, y), unscaled.
cg::PixelMemory libraryOver(cg::Bitmap behind, bool behindOpaque, const cg::Bitmap& picture, bool opaque,
                            int x, int y, int opacity) {
  if (behindOpaque)
    for (size_t i = 3; i < behind.pixels.size(); i += 4) behind.pixels[i] = 255;
  auto bits = [](const cg::Bitmap& b) {
    return reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(b.pixels.data()));
  };
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8b8g8r8, behind.width, behind.height, bits(behind),
                                                 int(behind.bytesPerRow()));
  pixman_image_t* src = pixman_image_create_bits(opaque ? PIXMAN_x8b8g8r8 : PIXMAN_a8b8g8r8, picture.width,
                                                 picture.height, bits(picture), int(picture.bytesPerRow()));
  pixman_color_t alpha{0, 0, 0, uint16_t(opacity * 257)};
  pixman_image_t* mask = opacity < 255 ? pixman_image_create_solid_fill(&alpha) : nullptr;
  pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dst, 0, 0, 0, 0, x, y, picture.width, picture.height);
  for (pixman_image_t* image : {dst, src, mask})
    if (image) pixman_image_unref(image);
  return behind.pixels;
}

// A context with `behind` drawn over all of it, then `picture` at `opacity` onto `rect` of memory space.
cg::PixelMemory drawnOver(const cg::Bitmap& behind, bool behindOpaque, const cg::Bitmap& picture, bool opaque,
                          CGRect rect, int opacity) {
  cg::Context context(behind.width, behind.height);
  context.setCTM(flip(behind.height));  // user space is memory space
  context.drawImage(CGRectMake(0, 0, behind.width, behind.height), cg::Image(behind, behindOpaque));
  context.drawImage(rect, cg::Image(picture, opaque), opacity / 255.0);
  return context.bitmap().pixels;
}

// A picture drawn unscaled at a whole offset gives the compositing library's pixels, bit for bit: at any
// opacity, marked opaque or not (its alpha bytes then ignored), over translucent or opaque pixels, cut by
// any edge of the context, at widths that leave ragged ends to every vector step.
TEST(UnscaledDrawing, GivesTheLibrarysPixels) {
  const cg::Bitmap picture = withAlphas(gradient(37, 5)), behind = withAlphas(gradient(45, 7));
  const struct {
    int width, x, y;  // the picture's width (its first columns), where its top-left corner lands
  } cases[] = {{37, 3, 1}, {37, -5, -2}, {37, 20, 4}, {16, 0, 0}, {5, 41, 3}, {1, 2, 6}};
  for (const auto& c : cases)
    for (bool opaque : {false, true})
      for (bool behindOpaque : {false, true})
        for (int opacity : {255, 128, 1}) {
          SCOPED_TRACE(std::to_string(c.width) + " wide at (" + std::to_string(c.x) + ", " +
                       std::to_string(c.y) + ")" + (opaque ? ", opaque" : "") +
                       (behindOpaque ? ", over opaque pixels" : "") + ", opacity " + std::to_string(opacity));
          cg::Bitmap part(c.width, picture.height);
          for (int y = 0; y < part.height; ++y) std::memcpy(part.row(y), picture.row(y), part.bytesPerRow());
          EXPECT_EQ(drawnOver(behind, behindOpaque, part, opaque,
                              CGRectMake(c.x, c.y, part.width, part.height), opacity),
                    libraryOver(behind, behindOpaque, part, opaque, c.x, c.y, opacity));
        }
}

// At a fractional offset whose pixel centres lie clear of the edges between source pixels (as a sliding
// screen's content lies), a picture unscaled gives the library's pixels of the nearest whole offset.
TEST(UnscaledDrawing, AtAFractionalOffsetGivesTheNearestWholeOffsetsPixels) {
  const cg::Bitmap picture = withAlphas(gradient(37, 5)), behind = withAlphas(gradient(45, 7));
  const struct {
    double x, y;
    int wholeX, wholeY;
  } cases[] = {{3.36, 1.7, 3, 2}, {-4.2, -0.6, -4, -1}, {20.8, 2.14, 21, 2}, {0, 3.45, 0, 3}};
  for (const auto& c : cases)
    for (int opacity : {255, 77}) {
      SCOPED_TRACE("at (" + std::to_string(c.x) + ", " + std::to_string(c.y) + "), opacity " +
                   std::to_string(opacity));
      EXPECT_EQ(drawnOver(behind, false, picture, false, CGRectMake(c.x, c.y, picture.width, picture.height),
                          opacity),
                libraryOver(behind, false, picture, false, c.wholeX, c.wholeY, opacity));
    }
}

// A picture enlarged a whole number of times gives, bit for bit, what the compositing library gives drawing
// the same picture enlarged beforehand unscaled: at any opacity, marked opaque or not, cut on either side
// mid-square (the first and last source columns drawn in part), at widths that leave ragged ends to every
// vector step, over translucent pixels or over an opaque picture of the whole context read in place.
TEST(Enlargement, GivesThePixelsOfThePictureEnlargedBeforehand) {
  struct Case {
    int width, k, left;  // the context's width, the factor, and where the picture's left edge lands
    bool opaque, overOpaque;
  };
  const Case cases[] = {
      {131, 3, 0, false, false},   // the sample device's case, narrower
      {131, 3, -2, false, false},  // the first source column cut to one copy
      {100, 2, -7, true, false},   // the last one cut too
      {131, 5, -3, false, true},  {97, 3, 0, true, true}, {131, 3, -1, false, true},
  };
  const cg::Bitmap source = withAlphas(gradient(61, 3));
  for (const Case& c : cases)
    for (int opacity : {255, 128, 1}) {
      SCOPED_TRACE(std::to_string(c.width) + " wide, k " + std::to_string(c.k) + " from " +
                   std::to_string(c.left) + (c.opaque ? ", opaque" : "") +
                   (c.overOpaque ? ", over an opaque picture" : "") + ", opacity " + std::to_string(opacity));
      const cg::Bitmap behind = withAlphas(gradient(c.width, 9));
      CGRect rect = CGRectMake(c.left, 0, source.width * c.k, source.height * c.k);
      EXPECT_EQ(drawnOver(behind, c.overOpaque, source, c.opaque, rect, opacity),
                libraryOver(behind, c.overOpaque, enlarged(source, c.k), c.opaque, c.left, 0, opacity));
    }
}

std::string rowsOf(const cg::Bitmap& b) {
  std::string out;
  for (int y = 0; y < b.height; ++y) {
    if (y) out += "/";
    for (int x = 0; x < b.width; ++x) {
      const uint8_t* p = b.row(y) + 4 * x;
      out += p[3] == 0 ? '.' : p[0] == 255 && p[1] == 0 && p[2] == 0 ? 'R' : p[2] == 255 ? 'B' : '?';
    }
  }
  return out;
}

// The vertical convention, exactly: the top half in user space (as a layer sees it) is memory row 0 only when
// the context is flipped.
TEST(VerticalFlip, PutsTheUserTopInMemoryRowZero) {
  auto redOverBlue = objc::make<cg::Image>(bitmapOf(1, 2, {255, 0, 0, 255, 0, 0, 255, 255}));
  struct {
    bool flipped, useImage;
    const char* rows;
  } cases[] = {
      {true, false, "RR/.."},
      {false, false, "../RR"},
      {true, true, "RR/BB"},
      {false, true, "BB/RR"},
  };
  for (const auto& c : cases) {
    cg::Context context(2, 2);
    if (c.flipped) {
      context.translate(0, 2);
      context.scale(1, -1);
    }
    if (c.useImage)
      context.drawImage(CGRectMake(0, 0, 2, 2), *redOverBlue);
    else
      context.fillRect(CGRectMake(0, 0, 2, 1), kRed);
    EXPECT_EQ(rowsOf(context.bitmap()), c.rows)
        << (c.flipped ? "flipped " : "unflipped ") << (c.useImage ? "image" : "fill");
  }
}

TEST(FillCoverage, TakesPixelsWhoseCentresLieInTheDeviceRect) {
  struct {
    int w, h;
    CGRect rect;
    const char* rows;
  } cases[] = {
      {4, 1, CGRectMake(0.5, 0, 2, 1), "RR.."},  // centre 0.5 on the left edge is in, 2.5 on the right is out
      {4, 1, CGRectMake(0.6, 0, 1.8, 1), ".R.."},
      {4, 1, CGRectMake(-1, 0, 1.5, 1), "...."},
      {4, 1, CGRectMake(3.5, 0, 9, 1), "...R"},
      {4, 1, CGRectMake(2, 0, -1, 1), ".R.."},
      {4, 1, CGRectMake(0, 0, 4, 0.4), "...."},
      {1, 4, CGRectMake(0, 0.5, 1, 2), "././R/R"},  // device rows 0 and 1 are memory rows 3 and 2
      {1, 4, CGRectMake(0, 2.5, 1, 1), "./R/./."},
  };
  for (const auto& c : cases) {
    cg::Context context(c.w, c.h);
    context.fillRect(c.rect, kRed);
    EXPECT_EQ(rowsOf(context.bitmap()), c.rows) << "rect x " << c.rect.origin.x << " y " << c.rect.origin.y
                                                << " w " << c.rect.size.width << " h " << c.rect.size.height;
  }
}

TEST(Fill, StoresTheColourPremultipliedAndRounded) {
  cg::Context context(1, 1);
  context.fillRect(CGRectMake(0, 0, 1, 1), RGBA{1, 0.5, 0.2, 0.5});
  const uint8_t* p = context.bitmap().row(0);
  EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{128, 64, 26, 128}));  // 127.5, 63.75, 25.5, 127.5
}

// Regression guard: a layer's alpha must apply to the group, not to each drawing in it.
TEST(TransparencyLayer, AppliesItsAlphaOnceToOverlappingDrawings) {
  cg::Context context(3, 1);
  context.beginTransparencyLayer(0.5);
  context.fillRect(CGRectMake(0, 0, 2, 1), kRed);
  context.fillRect(CGRectMake(1, 0, 2, 1), kRed);
  context.endTransparencyLayer();
  for (int x = 0; x < 3; ++x) {
    const uint8_t* p = context.bitmap().row(0) + 4 * x;
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{128, 0, 0, 128})) << "pixel " << x;
  }
}

TEST(TransparencyLayer, ReachesTheContextPixelsOnlyWhenItEnds) {
  cg::Context context(2, 1);
  const uint8_t* data = context.bitmap().pixels.data();
  context.beginTransparencyLayer(1);
  context.fillRect(CGRectMake(0, 0, 2, 1), kRed);
  EXPECT_EQ(rowsOf(context.bitmap()), "..");
  context.endTransparencyLayer();
  EXPECT_EQ(rowsOf(context.bitmap()), "RR");
  EXPECT_EQ(context.bitmap().pixels.data(), data);
}

TEST(MakeImage, LeavesOutOpenLayers) {
  cg::Context context(2, 1);
  context.beginTransparencyLayer(1);
  context.fillRect(CGRectMake(0, 0, 2, 1), kRed);
  auto during = context.makeImage();
  context.endTransparencyLayer();
  EXPECT_EQ(rowsOf(during->bitmap()), "..");
  EXPECT_EQ(rowsOf(context.makeImage()->bitmap()), "RR");
}

// Regression: makeImage was const although it lends the pixels (the context must copy before its next
// change).
template <class C>
concept MakesImages = requires(C& context) {
  context.makeImage();
};
static_assert(MakesImages<cg::Context> && !MakesImages<const cg::Context>,
              "making an image changes the context's state, so a const context makes none");

// An image shares the context's pixels until the context changes; what changes it then (drawing over part
// or all of it, or writing its memory directly) leaves the image as it was.
TEST(MakeImage, SharesThePixelsUntilTheContextChanges) {
  cg::Context context(2, 1);
  context.fillRect(CGRectMake(0, 0, 1, 1), kBlue);
  auto first = context.makeImage();
  EXPECT_EQ(first->bitmap().pixels.data(), context.bitmap().pixels.data()) << "no copy made";
  context.fillRect(CGRectMake(1, 0, 1, 1), kRed);
  auto second = context.makeImage();
  context.fillRect(CGRectMake(0, 0, 2, 1), kRed);  // every pixel, opaquely
  auto third = context.makeImage();
  context.writableBitmap().pixels[3] = 0;
  EXPECT_EQ(rowsOf(first->bitmap()), "B.");
  EXPECT_EQ(rowsOf(second->bitmap()), "BR");
  EXPECT_EQ(rowsOf(third->bitmap()), "RR");
  EXPECT_EQ(rowsOf(context.bitmap()), ".R");
}

// Drawing that sets every pixel opaquely makes the context opaque, so an opaque image of it is shared too;
// writing its memory directly undoes that.
TEST(MakeImage, OfAContextCoveredOpaquelyNeedsNoCopy) {
  auto wall = objc::make<cg::Image>(bitmapOf(2, 1, {10, 20, 30, 255, 40, 50, 60, 255}), true);
  struct Cover {
    const char* name;
    std::function<void(cg::Context&)> draw;
  };
  const std::vector<Cover> covers = {
      {"opaque fill", [](cg::Context& c) { c.fillRect(CGRectMake(0, 0, 2, 1), kRed); }},
      {"opaque picture", [&](cg::Context& c) { c.drawImage(CGRectMake(0, 0, 2, 1), *wall); }},
      {"opaque picture scaled up", [&](cg::Context& c) { c.drawImage(CGRectMake(-1, 0, 4, 1), *wall); }},
  };
  for (const Cover& cover : covers) {
    cg::Context context(2, 1);
    cover.draw(context);
    context.fillRect(CGRectMake(0, 0, 1, 1), kBlue, 0.5);  // "over" an opaque pixel stays opaque
    auto shared = context.makeImage(true);
    EXPECT_EQ(shared->bitmap().pixels.data(), context.bitmap().pixels.data()) << cover.name;
    context.writableBitmap().pixels[3] = 0;
    auto copied = context.makeImage(true);
    EXPECT_NE(copied->bitmap().pixels.data(), context.bitmap().pixels.data()) << cover.name;
    EXPECT_EQ(copied->bitmap().pixels[3], 255) << cover.name;
  }
}

// An opaque-marked picture over the whole of a context, as large as a phone's screen and of an odd size, is
// copied with every alpha set to 255 and every colour as it was, to the last pixel (a copy that large takes
// a path of its own).
TEST(MakeImage, OfALargeOpaquePictureSetsEveryAlpha) {
  const int w = 1031, h = 1021;
  cg::Bitmap source = withAlphas(gradient(w, h));
  auto picture = objc::make<cg::Image>(cg::Bitmap(source), true);
  cg::Context context(w, h);
  context.setCTM(flip(h));  // the picture's rows in memory order, as a UIKit context draws it
  context.drawImage(CGRectMake(0, 0, w, h), *picture);
  const cg::Bitmap& copied = context.makeImage(true)->bitmap();
  ASSERT_EQ(copied.pixels.size(), source.pixels.size());
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < source.pixels.size(); ++i)
    if (copied.pixels[i] != (i % 4 == 3 ? 255 : source.pixels[i]) && wrong++ == 0) first = i;
  EXPECT_EQ(wrong, 0u) << "first wrong byte " << first << " of " << source.pixels.size();
}

// Drawing that would cover everything but falls short of it (an open layer, a clip, a translucent colour, a
// source that cannot be drawn) leaves the rest clear, whatever the memory held before.
TEST(Context, StartsClearWhateverItsMemoryHeld) {
  auto tall = objc::make<cg::Image>(cg::Bitmap(1, 80000), true);  // too tall to shrink onto two pixels
  const cg::PixelMemory clear(16, 0), half = {128, 0, 0, 128, 128, 0, 0, 128, 128, 0, 0, 128, 128, 0, 0, 128},
                                      left = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0};
  struct Start {
    const char* name;
    std::function<void(cg::Context&)> draw;
    const cg::PixelMemory& pixels;
  };
  const std::vector<Start> starts = {
      {"nothing drawn", [](cg::Context&) {}, clear},
      {"inside a layer",
       [](cg::Context& c) {
         c.beginTransparencyLayer(0.5);
         c.fillRect(CGRectMake(0, 0, 2, 2), kRed);
         c.endTransparencyLayer();
       },
       half},
      {"clipped",
       [](cg::Context& c) {
         c.clipToRect(CGRectMake(0, 0, 1, 2));
         c.fillRect(CGRectMake(0, 0, 2, 2), kRed);
       },
       left},
      {"translucent", [](cg::Context& c) { c.fillRect(CGRectMake(0, 0, 2, 2), kRed, 0.5); }, half},
      {"a source too tall to draw", [&](cg::Context& c) { c.drawImage(CGRectMake(0, 0, 2, 2), *tall); },
       clear},
  };
  for (const Start& start : starts) {
    {
      // A freed block of the pixels' size, full of junk, for the context's memory to come from.
      std::unique_ptr<uint8_t[]> junk(new uint8_t[16]);
      std::memset(junk.get(), 0xAB, 16);
      asm volatile("" : : "g"(junk.get()) : "memory");
    }
    cg::Context context(2, 2);
    start.draw(context);
    EXPECT_EQ(context.makeImage()->bitmap().pixels, start.pixels) << start.name;
  }
}

}  // namespace
