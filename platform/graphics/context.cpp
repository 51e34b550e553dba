// Bitmap contexts: the transform, filled rectangles, images and transparency layers, composited by pixman.
//
// Everything is worked out in memory coordinates (x right, y down from the top row, pixel (i, j) spanning
// [i, i+1) × [j, j+1)), so the CTM is composed once with the device-to-memory flip and pixman sees plain
// boxes and transforms over the bitmaps' own memory (no copies).
#include <pixman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cg/bitmap.h"
#include "cg/kernels.h"
#include "dispatch/parallel.h"

namespace cg {

Affine Affine::after(const Affine& f) const {
  return {a * f.a + c * f.b, b * f.a + d * f.b,        a * f.c + c * f.d,
          b * f.c + d * f.d, a * f.tx + c * f.ty + tx, b * f.tx + d * f.ty + ty};
}

void Context::translate(double tx, double ty) {
  ctm_ = ctm_.after(Affine{1, 0, 0, 1, tx, ty});
}

void Context::scale(double sx, double sy) {
  ctm_ = ctm_.after(Affine{sx, 0, 0, sy, 0, 0});
}

namespace {

struct PixmanUnref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanUnref>;

bool usable(const Bitmap& bitmap) {
  return bitmap.width > 0 && bitmap.height > 0 && bitmap.bytesPerRow() <= size_t(INT_MAX) &&
         bitmap.pixels.size() >= bitmap.bytesPerRow() * size_t(bitmap.height);
}

// A pixman view of the bitmap's memory in `format`. Pixman only writes through it when it is the destination.
PixmanImage wrap(const Bitmap& bitmap, pixman_format_code_t format = PIXMAN_a8b8g8r8) {
  auto* bits = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(bitmap.pixels.data()));
  return PixmanImage(
      pixman_image_create_bits(format, bitmap.width, bitmap.height, bits, int(bitmap.bytesPerRow())));
}

double unit(double v) {
  return v >= 0 ? std::min(v, 1.0) : 0.0;  // NaN goes to 0
}

uint8_t to8(double unitValue) {
  return uint8_t(std::lround(unitValue * 255));
}

using Box = PixelBox;

// The pixels of a `width` × `height` bitmap whose centres lie in [x0, x1) × (y0, y1] of memory space, which
// is [x0, x1) × [y0, y1) of device space.
Box covered(double x0, double y0, double x1, double y1, int width, int height) {
  auto column = [width](double x) { return int(std::clamp(std::ceil(x - 0.5), 0.0, double(width))); };
  auto row = [height](double y) { return int(std::clamp(std::floor(y - 0.5) + 1, 0.0, double(height))); };
  return {column(x0), row(y0), column(x1), row(y1)};
}

// The smallest box of pixels holding the image of [0, w] × [0, h] under `m`; empty when not finite.
Box coveredBy(const Affine& m, double w, double h, const Bitmap& target) {
  CGPoint corners[4] = {m.apply({0, 0}), m.apply({w, 0}), m.apply({0, h}), m.apply({w, h})};
  double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
  for (const CGPoint& p : corners) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  return covered(x0, y0, x1, y1, target.width, target.height);
}

bool axisAligned(const Affine& m) {
  return (m.b == 0 && m.c == 0) || (m.a == 0 && m.d == 0);
}

// `ctm` followed by the step from device space (origin bottom-left, y up) to memory space.
Affine toMemory(const Affine& ctm, int height) {
  return {ctm.a, -ctm.b, ctm.c, -ctm.d, ctm.tx, height - ctm.ty};
}

// The transform that puts [0, w] × [0, h] onto `rect` (standardised) in user space.
Affine onto(CGRect rect, double w, double h) {
  double x = std::min(rect.origin.x, rect.origin.x + rect.size.width);
  double y = std::min(rect.origin.y, rect.origin.y + rect.size.height);
  return {std::abs(rect.size.width) / w, 0, 0, std::abs(rect.size.height) / h, x, y};
}

// Drawings of at least this many pixels are shared with a second core: splitting the rows in two halves
// the time of a full-screen pass when a core is free, and a helper that comes late finds its part taken.
constexpr long kSharedPixels = 512 * 1024;

// The row kernels' drawings of at least this many pixels are shared too: the small pictures of a screen (an
// icon is 32 Ki pixels) are each read from memory that the rest of the frame has pushed out of the cache, at
// the memory's latency more than its speed, so two cores waiting on them halve the time; the helper of the
// frame's last part is still awake for the next (dispatch/parallel.h), so handing one over costs little.
constexpr long kSharedRowPixels = 16 * 1024;

// Runs draw(y0, y1) over the rows of `box`, in two bands on two threads when the box has `shared` pixels or
// more.
template <class Draw>
void byRows(const Box& box, const Draw& draw, long shared = kSharedPixels) {
  if (long(box.width()) * box.height() < shared || box.height() < 2) return draw(box.y0, box.y1);
  int middle = box.y0 + box.height() / 2;
  dispatch::shareParts(2, 1, [&](int part) { part == 0 ? draw(box.y0, middle) : draw(middle, box.y1); });
}

// Whether a pixel centre at `at` source pixels lies clear of the edges between source pixels (by 1/64 of a
// pixel), where every way of sampling nearest, the library's fixed point included, picks the same pixel.
bool clearOfEdges(double at) {
  const double within = at - std::floor(at);
  return within >= 1.0 / 64 && within <= 1 - 1.0 / 64;
}

// The whole factor k (2...64) by which `m` enlarges a picture with no flip or turn, onto whole columns and
// onto rows whose centres in `box` all lie clear of the edges between source rows (a whole vertical offset,
// or a fractional one such as a sliding screen's), or 0. Clear of the edges, every way of sampling nearest
// picks the same source rows, the library's fixed point included.
int wholeEnlargement(const Affine& m, const PixelBox& box) {
  if (m.b != 0 || m.c != 0 || m.a != m.d || !(m.a >= 2 && m.a <= 64) || m.a != std::trunc(m.a) ||
      m.tx != std::trunc(m.tx) || !(std::abs(m.tx) < 1e9 && std::abs(m.ty) < 1e9))
    return 0;
  if (m.ty != std::trunc(m.ty))
    for (int y = box.y0; y < box.y1; ++y)
      if (!clearOfEdges((y + 0.5 - m.ty) / m.a)) return 0;
  return int(m.a);
}

// The whole offset (dx, dy) of pixels by which `m` moves a picture unscaled, unflipped and unturned, when
// every pixel centre lies clear of the edges between source pixels: a whole offset, or a fractional one such
// as a sliding screen's. Pixel (x, y) then takes source pixel (x − dx, y − dy) every way of sampling nearest
// does it, the library's fixed point included.
std::optional<std::pair<int, int>> wholeShift(const Affine& m) {
  if (m.a != 1 || m.b != 0 || m.c != 0 || m.d != 1 || !(std::abs(m.tx) < 1e9 && std::abs(m.ty) < 1e9))
    return {};
  // The centre v + ½ of a pixel lies in source pixel floor(v + ½ − t) = v + floor(½ − t).
  auto offset = [](double t) -> std::optional<int> {
    if (t == std::trunc(t)) return int(t);
    const double at = 0.5 - t;
    if (!clearOfEdges(at)) return {};
    return -int(std::floor(at));
  };
  std::optional<int> dx = offset(m.tx), dy = offset(m.ty);
  if (!dx || !dy) return {};
  return std::pair{*dx, *dy};
}

// Each pixel of a row repeated k times side by side: `wide` = k copies of faded[0], then of faded[1], ....
// The vector forms write whole blocks: `faded` holds a whole number of blocks of `Stretch::kBlock` pixels,
// and `wide` k times as many.
class Stretch {
 public:
  static constexpr int kBlock = 16;
  explicit Stretch(int k) : k_(k) {
    // Output pixel j of the m-th block a source block makes takes that block's pixel (m · block + j) / k.
    const int lanes = kernels::kernels().stretchLanes;
    for (int m = 0; m < k * lanes; ++m) picks_.push_back(uint32_t(m / k));
  }
  void operator()(const uint32_t* faded, int n, uint32_t* wide) const {
    kernels::kernels().stretch(faded, n, k_, picks_.data(), wide);
  }

 private:
  int k_;
  std::vector<uint32_t> picks_;
};

// One source pixel as drawing it at `opacity` takes it (the kernels' fadeRow for one pixel).
inline uint32_t fadedPixel(uint32_t word, bool opaque, uint8_t opacity) {
  uint32_t out = 0;
  bool any = false;
  kernels::kernels().fadeRow(reinterpret_cast<const uint8_t*>(&word), 1, opaque, opacity, &out, any);
  return out;
}

// `source` enlarged k times (each pixel a k × k square, as nearest sampling makes it) at `opacity` OVER the
// rows [y0, y1) of `box` in `target`, its top at row `ty`: each row of the source is widened (and faded) once
// and drawn over each row whose centre lies in it (copied, for an opaque source at full opacity). With
// `under` (an opaque picture of target's size) what lies under is read from its rows.
void enlargeOver(Bitmap& target, const Bitmap* under, const Bitmap& source, bool opaque, int k, int tx,
                 double ty, uint8_t opacity, const Box& box, int y0, int y1) {
  const kernels::Table& kernel = kernels::kernels();
  const int n = box.width();
  // Column x of the box takes source column (box.x0 − tx + x) / k: the source columns [first, last], the
  // first of them `skip` columns short of its k copies. Columns past the source's edge repeat its last one.
  const int first = (box.x0 - tx) / k, skip = (box.x0 - tx) % k, last = (box.x0 - tx + n - 1) / k;
  const int columns = last - first + 1, inside = std::max(0, std::min(columns, source.width - first));
  const size_t blocks = (size_t(columns) + Stretch::kBlock - 1) / Stretch::kBlock;
  std::vector<uint32_t> faded(blocks * Stretch::kBlock), stretched(blocks * Stretch::kBlock * size_t(k));
  const Stretch stretch(k);
  const uint32_t* wide = stretched.data() + skip;
  bool any = false;
  for (int y = y0, widened = -1; y < y1; ++y) {
    const int v = int(std::clamp(std::floor((y + 0.5 - ty) / k), 0.0, double(source.height - 1)));
    if (v != widened) {
      widened = v, any = false;
      kernel.fadeRow(source.row(v) + 4 * size_t(first), inside, opaque, opacity, faded.data(), any);
      if (inside < columns) {
        uint32_t word;
        std::memcpy(&word, source.row(v) + 4 * size_t(source.width - 1), 4);
        std::fill(faded.begin() + inside, faded.begin() + columns, fadedPixel(word, opaque, opacity));
        any = any || faded[size_t(columns) - 1] != 0;
      }
      stretch(faded.data(), columns, stretched.data());
    }
    uint8_t* o = target.row(y) + 4 * size_t(box.x0);
    const uint8_t* u = under ? under->row(y) + 4 * size_t(box.x0) : o;
    if (opaque && opacity == 255)
      std::memcpy(o, wide, 4 * size_t(n));
    else if (any)
      kernel.overRow(reinterpret_cast<const uint8_t*>(wide), u, o, n, under ? 255 : 0);
    else if (under)  // a row of transparent black leaves what is under
      kernel.copyOpaque(u, o, size_t(n), false);
  }
}

// `source` at `opacity` OVER the rows [y0, y1) of `box` in `target`, its pixel (u, v) on pixel (u + dx,
// v + dy), the box within it: row by row with the kernels, the pixels the compositing library gives.
void shiftedOver(Bitmap& target, const Bitmap& source, bool opaque, int dx, int dy, uint8_t opacity,
                 const Box& box, int y0, int y1) {
  const kernels::Table& kernel = kernels::kernels();
  const int n = box.width();
  std::vector<uint32_t> faded(opacity < 255 ? size_t(n) : 0);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* p = source.row(y - dy) + 4 * size_t(box.x0 - dx);
    uint8_t* o = target.row(y) + 4 * size_t(box.x0);
    if (opacity == 255 && opaque) {
      kernel.copyOpaque(p, o, size_t(n), false);
    } else if (opacity == 255) {
      kernel.overRow(p, o, o, n, 0);
    } else {
      bool any = false;
      kernel.fadeRow(p, n, opaque, opacity, faded.data(), any);
      if (any) kernel.overRow(reinterpret_cast<const uint8_t*>(faded.data()), o, o, n, 0);
    }
  }
}

// Composites `source` OVER `target`, its pixel (u, v) landing on memory point m(u, v), sampled nearest, with
// 8-bit opacity, changing only pixels inside `clip`. A picture unscaled at a whole offset (icons, text,
// layers; or at a fractional one clear of the pixel edges, as the content of a sliding screen) or enlarged a
// whole number of times (a 1× picture on a 3× screen, sliding or fading) is drawn here, the same pixels at a
// fraction of the cost of the library's general paths; any other transform goes to the library. False when it
// drew nothing. `under`, when given, is what lies under the whole of `target` (of its size), read in place of
// target's own memory by a whole enlargement over all of it; for any other drawing composite() returns false
// at once, drawing nothing.
// The whole factor by which composite() would enlarge `source` onto `box` of `target` (set here), or 0 when
// it would draw it some other way, or nothing.
int enlargement(const Bitmap& target, const Bitmap& source, const Affine& m, uint8_t opacity, const Box& clip,
                Box& box) {
  if (opacity == 0 || !usable(target) || !usable(source)) return 0;
  box = coveredBy(m, source.width, source.height, target).intersect(clip);
  return box.empty() ? 0 : wholeEnlargement(m, box);
}

bool composite(Bitmap& target, const Bitmap& source, bool opaque, const Affine& m, uint8_t opacity,
               const Box& clip, const Bitmap* under = nullptr) {
  if (opacity == 0 || !usable(target) || !usable(source)) return false;
  Box box = coveredBy(m, source.width, source.height, target).intersect(clip);
  if (box.empty()) return false;
  const int k = wholeEnlargement(m, box);
  if (under && !(k && box == Box{0, 0, target.width, target.height})) return false;
  if (k) {
    byRows(box, [&](int y0, int y1) {
      enlargeOver(target, under, source, opaque, k, int(m.tx), m.ty, opacity, box, y0, y1);
    });
    return true;
  }
  // The rows beat the library's own "over" only with vectors of eight pixels or more.
  if (auto shift = wholeShift(m); shift && kernels::kernels().overRowIsFast) {
    const int dx = shift->first, dy = shift->second;
    // The box lies within the picture so moved (checked all the same: a pixel outside would be read from
    // beyond its memory).
    if (box.intersect(Box{dx, dy, dx + source.width, dy + source.height}) == box) {
      byRows(
          box, [&](int y0, int y1) { shiftedOver(target, source, opaque, dx, dy, opacity, box, y0, y1); },
          kSharedRowPixels);
      return true;
    }
  }
  // Whole offsets go to the library untransformed, which keeps its fastest paths.
  int srcX = 0, srcY = 0;
  const bool shifted =
      m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.tx == std::trunc(m.tx) && m.ty == std::trunc(m.ty);
  pixman_transform fixed;
  if (shifted) {
    // The box lies within the source here, so the offsets are small.
    srcX = box.x0 - int(m.tx), srcY = box.y0 - int(m.ty);
  } else {
    pixman_f_transform forward{{{m.a, m.c, m.tx}, {m.b, m.d, m.ty}, {0, 0, 1}}}, inverse;
    if (!pixman_f_transform_invert(&inverse, &forward)) return false;
    // Pixman samples destination pixel (box.x0 + i, box.y0 + j) at (i + ½, j + ½) of the source transform;
    // measuring from the box keeps the offsets in range of its 16.16 fixed point.
    // A bias of a thousandth of a destination pixel (at most of a source pixel) settles centres that fall
    // exactly on an edge between source pixels, as in every downscale by two, towards the later pixel, as
    // floor() would, instead of leaving them to fixed-point error.
    for (int r = 0; r < 2; ++r) {
      double bias = std::min(1.0, std::abs(inverse.m[r][0]) + std::abs(inverse.m[r][1])) / 1024;
      inverse.m[r][2] += inverse.m[r][0] * box.x0 + inverse.m[r][1] * box.y0 + bias;
    }
    // In 16.16 fixed point the sample position may drift by about 2^-17 source pixels per destination pixel
    // across the box; a source shrunk more than 32767 times cannot be expressed at all (it covers a pixel or
    // two) and is left out.
    if (!pixman_transform_from_pixman_f_transform(&fixed, &inverse)) return false;
  }
  // Each band has pixman images of its own: pixman settles an image's properties on first use, which two
  // threads must not do to one image. A band of rows lower down starts that much further into the source
  // (sample positions step by exact fixed-point increments, so the bands give the pixels the whole would).
  bool drew = true;
  byRows(box, [&](int y0, int y1) {
    // x8b8g8r8 reads every alpha byte of an opaque source as 255.
    PixmanImage dst = wrap(target), src = wrap(source, opaque ? PIXMAN_x8b8g8r8 : PIXMAN_a8b8g8r8), mask;
    if (opacity < 255) {
      pixman_color_t alpha{0, 0, 0, uint16_t(opacity * 257)};
      mask.reset(pixman_image_create_solid_fill(&alpha));
    }
    if (!dst || !src || (opacity < 255 && !mask)) {
      drew = false;
      return;
    }
    if (!shifted) {
      pixman_image_set_transform(src.get(), &fixed);
      pixman_image_set_filter(src.get(), PIXMAN_FILTER_NEAREST, nullptr, 0);
      // An axis-aligned box is exactly the source's footprint, and padding absorbs fixed-point error at its
      // edges; a rotated one extends past the source, whose outside must stay transparent.
      pixman_image_set_repeat(src.get(), axisAligned(m) ? PIXMAN_REPEAT_PAD : PIXMAN_REPEAT_NONE);
    }
    pixman_image_composite32(PIXMAN_OP_OVER, src.get(), mask.get(), dst.get(), srcX, srcY + (y0 - box.y0), 0,
                             y0 - box.y0, box.x0, y0, box.x1 - box.x0, y1 - y0);
  });
  return drew;
}

// The size in whole pixels that `m` shrinks a `w` × `h` picture to, when it does no more than shrink it onto
// whole pixels: no flip, no turn, no enlarging, a whole-pixel offset.
std::optional<std::pair<int, int>> wholeReduction(const Affine& m, int w, int h) {
  auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6 && std::abs(v) < 1e9; };
  if (m.b != 0 || m.c != 0 || !(m.a > 0 && m.d > 0) || !whole(m.tx) || !whole(m.ty)) return {};
  double width = w * m.a, height = h * m.d;
  if (!whole(width) || !whole(height) || width < 0.5 || height < 0.5 || width > w + 0.5 || height > h + 0.5 ||
      (std::lround(width) == w && std::lround(height) == h))
    return {};
  return std::pair{int(std::lround(width)), int(std::lround(height))};
}

void clear(Bitmap& bitmap) {
  std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), uint8_t(0));
}

}  // namespace

const Bitmap& Context::bitmap() const {
  return settled(false);
}

const Bitmap& Context::settled(bool forImage) const {
  if (held_) {
    const Held held = std::move(*held_);
    held_.reset();
    byRows(held.box, [&](int y0, int y1) {
      enlargeOver(*bitmap_, held.under.get(), *held.source, held.opaque, held.factor, int(held.m.tx),
                  held.m.ty, held.opacity, held.box, y0, y1);
    });
  }
  if (under_) {
    // In two bands on two cores, like a drawing over all of it: one core alone does not reach the memory's
    // speed.
    const Bitmap& from = *under_;
    byRows(Box{0, 0, from.width, from.height}, [&](int y0, int y1) {
      kernels::kernels().copyOpaque(from.row(y0), bitmap_->row(y0), size_t(y1 - y0) * size_t(from.width),
                                    forImage);
    });
    under_.reset(), cleared_ = true;
  }
  if (!cleared_) clear(*bitmap_), cleared_ = true;
  return *bitmap_;
}

Bitmap& Context::writableBitmap() {
  opaque_ = false;
  return own();
}

Bitmap& Context::own() {
  if (lent_) bitmap_ = std::make_shared<Bitmap>(*bitmap_), lent_ = false;
  bitmap();  // cleared on first use
  return *bitmap_;
}

bool Context::coversAll(const Affine& m, double w, double h) const {
  Box all{0, 0, bitmap_->width, bitmap_->height};
  return layers_.empty() && clip_ == all && axisAligned(m) && coveredBy(m, w, h, *bitmap_) == all;
}

Bitmap& Context::overwritten() {
  if (lent_) bitmap_ = std::make_shared<Bitmap>(Bitmap::uninitialised(bitmap_->width, bitmap_->height));
  lent_ = false, cleared_ = true, under_.reset(), held_.reset();
  return *bitmap_;
}

Bitmap& Context::target() {
  return layers_.empty() ? own() : layers_.back().pixels;
}

void Context::fillRect(CGRect rect, RGBA colour, double alpha) {
  double coverage = unit(colour.a) * unit(alpha);
  uint8_t a8 = to8(coverage);
  if (a8 == 0) return;
  uint8_t rgba[4] = {to8(unit(colour.r) * coverage), to8(unit(colour.g) * coverage),
                     to8(unit(colour.b) * coverage), a8};
  Affine m = toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1));
  if (a8 == 255 && coversAll(m, 1, 1)) {
    // An opaque colour over the whole context is the colour alone, whatever lay under it.
    Bitmap& dest = overwritten();
    for (size_t i = 0; i < dest.pixels.size(); i += 4) std::memcpy(&dest.pixels[i], rgba, 4);
    opaque_ = true;
    return;
  }
  Bitmap& dest = target();
  if (!axisAligned(m)) {
    // A rotated or sheared rectangle: a one-pixel picture of the colour stretched onto it.
    Bitmap pixel(1, 1);
    std::copy(rgba, rgba + 4, pixel.pixels.begin());
    composite(dest, pixel, false, m, 255, clip_);
    return;
  }
  Box box = coveredBy(m, 1, 1, dest).intersect(clip_);
  if (box.empty() || !usable(dest)) return;
  // Pixman has a fast "over" for a solid colour onto a8r8g8b8 but not onto a8b8g8r8. The operator treats the
  // three colour channels alike, so the memory is shown to pixman as a8r8g8b8 with the colour's red and blue
  // exchanged: every byte comes out the same, about four times faster.
  // Pixman keeps the high byte of each 16-bit component, so v·257 is exactly v.
  pixman_color_t c{uint16_t(rgba[2] * 257), uint16_t(rgba[1] * 257), uint16_t(rgba[0] * 257),
                   uint16_t(rgba[3] * 257)};
  byRows(box, [&](int y0, int y1) {
    PixmanImage dst = wrap(dest, PIXMAN_a8r8g8b8);
    if (!dst) return;
    pixman_box32_t b{box.x0, y0, box.x1, y1};
    pixman_image_fill_boxes(PIXMAN_OP_OVER, dst.get(), &c, 1, &b);
  });
}

std::optional<Pixel> Context::fillOver(CGRect rect, RGBA colour, double alpha, PixelBox box) const {
  double coverage = unit(colour.a) * unit(alpha);
  uint8_t a8 = to8(coverage);
  Affine m = toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1));
  if (a8 == 0 || !layers_.empty() || !axisAligned(m) || coveredBy(m, 1, 1, *bitmap_).intersect(clip_) != box)
    return std::nullopt;
  return Pixel{to8(unit(colour.r) * coverage), to8(unit(colour.g) * coverage), to8(unit(colour.b) * coverage),
               a8};
}

std::shared_ptr<const Bitmap> Image::reducedTo(int w, int h) const {
  base::MutexLock lock(mutex_);
  if (reduced_ && reduced_->width == w && reduced_->height == h) return reduced_;
  // Output pixel i takes the source pixel under its centre, (i + ½) · width / w, in exact integers; a centre
  // on an edge between two source pixels takes the later one.
  const Bitmap& from = *bitmap_;
  auto under = [](int i, int out, int in) { return int(int64_t(2 * i + 1) * in / (2 * int64_t(out))); };
  std::vector<int> columns(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) columns[size_t(x)] = under(x, w, from.width);
  auto reduced = std::make_shared<Bitmap>(Bitmap::uninitialised(w, h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* source = from.row(under(y, h, from.height));
    uint8_t* out = reduced->row(y);
    for (int x = 0; x < w; ++x) std::memcpy(out + 4 * size_t(x), source + 4 * size_t(columns[size_t(x)]), 4);
  }
  return reduced_ = std::move(reduced);
}

void Context::drawImage(CGRect rect, const Image& image, double alpha) {
  if (image.width() <= 0 || image.height() <= 0) return;
  uint8_t opacity = to8(unit(alpha));
  Affine m = toMemory(ctm_, bitmap_->height).after(onto(rect, image.width(), image.height()));
  // A picture shrunk onto whole pixels is drawn unscaled from its reduction, which the image keeps.
  std::shared_ptr<const Bitmap> reduced;
  if (auto size = wholeReduction(m, image.width(), image.height())) {
    reduced = image.reducedTo(size->first, size->second);
    m = Affine{1, 0, 0, 1, std::round(m.tx), std::round(m.ty)};
  }
  const Bitmap& source = reduced ? *reduced : image.bitmap();
  if (image.isOpaque() && opacity == 255 && coversAll(m, source.width, source.height)) {
    // An opaque picture over the whole context is the picture alone, whatever lay under it.
    Bitmap& dest = overwritten();
    if (m == Affine{} && source.width == dest.width && source.height == dest.height) {
      // Copied when the pixels are next needed, or read where it is by the drawing that comes next.
      under_ = reduced ? reduced : image.sharedBitmap();
      opaque_ = true;
      return;
    }
    opaque_ = composite(dest, source, true, m, 255, clip_);
    if (!opaque_) clear(dest);
    return;
  }
  std::shared_ptr<const Bitmap> shared = reduced ? reduced : image.sharedBitmap();
  Box box;
  if (layers_.empty() && !held_) {
    if (const int k = enlargement(*bitmap_, source, m, opacity, clip_, box)) {
      // An enlargement is held until the pixels are next needed, so that what reads them next can take each
      // part while it is made. Over the picture under_ it reads that picture in place of the context's
      // memory: the picture's copy is saved a pass.
      if (under_ && box == Box{0, 0, bitmap_->width, bitmap_->height}) {
        held_ = Held{std::move(shared), std::move(under_), image.isOpaque(), k, m, opacity, box};
        cleared_ = true;
        return;
      }
      own();
      held_ = Held{std::move(shared), nullptr, image.isOpaque(), k, m, opacity, box};
      return;
    }
  }
  composite(target(), source, image.isOpaque(), m, opacity, clip_);
}

std::function<void(int, int)> Context::heldRows(PixelBox box) {
  if (!held_ || held_->box != box || !layers_.empty()) return {};
  Bitmap* pixels = bitmap_.get();
  return [pixels, held = std::move(*std::exchange(held_, std::nullopt))](int y0, int y1) {
    enlargeOver(*pixels, held.under.get(), *held.source, held.opaque, held.factor, int(held.m.tx), held.m.ty,
                held.opacity, held.box, y0, y1);
  };
}

void Context::beginTransparencyLayer(double alpha) {
  layers_.push_back({Bitmap(bitmap_->width, bitmap_->height), unit(alpha), clip_});
}

void Context::endTransparencyLayer() {
  if (layers_.empty()) return;
  TransparencyLayer layer = std::move(layers_.back());
  layers_.pop_back();
  composite(target(), layer.pixels, false, Affine{}, to8(layer.alpha), layer.clip);
}

PixelBox Context::pixelsCovered(CGRect rect) const {
  return coveredBy(toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1)), 1, 1, *bitmap_);
}

bool Context::coversEverything(CGRect rect) const {
  return coversAll(toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1)), 1, 1);
}

void Context::clipToRect(CGRect rect) {
  clip_ = clip_.intersect(pixelsCovered(rect));
}

void Context::saveGState() {
  saved_.push_back({ctm_, clip_});
}

void Context::restoreGState() {
  if (saved_.empty()) return;
  ctm_ = saved_.back().ctm;
  clip_ = saved_.back().clip;
  saved_.pop_back();
}

Bitmap Context::composedPixels(PixelBox box) const {
  const Bitmap& pixels = bitmap();
  box = box.intersect({0, 0, pixels.width, pixels.height});
  if (box.empty()) return Bitmap();
  Bitmap out = Bitmap::uninitialised(box.width(), box.height());
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* from = pixels.row(box.y0 + y) + size_t(box.x0) * 4;
    std::copy(from, from + out.bytesPerRow(), out.row(y));
  }
  // Each layer's part of the box, over what lies under it.
  Affine shift{1, 0, 0, 1, -double(box.x0), -double(box.y0)};
  for (const TransparencyLayer& layer : layers_)
    composite(out, layer.pixels, false, shift, 255, {0, 0, out.width, out.height});
  return out;
}

objc::Ref<Image> Context::makeImage(bool opaque) {
  const Bitmap& pixels = settled(true);
  if (!opaque || opaque_) {
    lent_ = true;
    return objc::make<Image>(std::shared_ptr<const Bitmap>(bitmap_), opaque);
  }
  // The picture over black: alpha is the high byte of each little-endian pixel word, one OR a pixel, which
  // the compiler vectorises.
  Bitmap copy = pixels;
  uint8_t* p = copy.pixels.data();
  for (size_t i = 0, n = copy.pixels.size() / 4; i < n; ++i, p += 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    word |= 0xFF000000u;
    std::memcpy(p, &word, 4);
  }
  return objc::make<Image>(std::move(copy), true);
}

}  // namespace cg
