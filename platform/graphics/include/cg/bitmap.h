// Pixels: bitmaps, images and bitmap contexts, the C++ side of CoreGraphics.
//
// Pixel format: every bitmap here is "a8b8g8r8" in pixman's naming on a little-endian machine: four bytes per
// pixel in memory order R, G, B, A, 8 bits each, colour premultiplied by alpha, rows top to bottom with no
// padding (stride = 4 × width). Row 0 in memory is the top row of the picture.
//
// Coordinates: a context's user space is mapped to device space by its current transform (CTM); device space
// has its origin at the bottom-left corner of the bitmap with y growing upwards, as CoreGraphics has it, so
// device point (x, y) lies in memory row (height - 1 - y). Drawing is defined in user space "as a layer
// draws": a filled rectangle covers the user rectangle; an image drawn into a user rectangle puts its row 0
// at the rectangle's smaller user y. With the platform's default transform (identity) a layer tree therefore
// comes out upside down; translating by (0, height) and scaling by (1, -1) first makes it upright, as on the
// device.
//
// Clipping: a context draws only inside its clip, a box of device pixels (initially the whole bitmap) that
// clipToRect narrows and saveGState / restoreGState bring back, together with the transform.
//
// Images are immutable once made and may be shared between threads; a context belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "cg/CGGeometry.h"
#include "objc/object.h"

namespace cg {

// An affine transform in CoreGraphics' convention: x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  CGPoint apply(CGPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // This transform preceded by `first` (CGAffineTransformConcat(first, this)).
  Affine after(const Affine& first) const;
  friend bool operator==(const Affine&, const Affine&) = default;
};

// A colour with straight (not premultiplied) components in 0...1.
struct RGBA {
  double r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// The sums of each channel over pixels of this format, premultiplied as they are stored: all an average
// colour needs of them.
struct ChannelSums {
  uint64_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const ChannelSums&, const ChannelSums&) = default;
};

// One pixel's bytes in memory order: R, G, B, A, premultiplied.
using Pixel = std::array<uint8_t, 4>;

// Pixels [x0, x1) × [y0, y1) in memory coordinates (x right, y down from row 0).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  int width() const { return empty() ? 0 : x1 - x0; }
  int height() const { return empty() ? 0 : y1 - y0; }
  PixelBox intersect(const PixelBox& o) const {
    return {x0 > o.x0 ? x0 : o.x0, y0 > o.y0 ? y0 : o.y0, x1 < o.x1 ? x1 : o.x1, y1 < o.y1 ? y1 : o.y1};
  }
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// Pixel memory of whole frames, kept for the next picture of the same size: a fresh block of megabytes is
// faulted in by the kernel page by page on first touch, which costs about as much as drawing into it, and
// frames, transparency layers and scratch copies come and go at the same few sizes every frame. Blocks under
// kPooledBytes go to the ordinary allocator. Any thread.
namespace pixel_pool {
inline constexpr size_t kPooledBytes = size_t(1) << 20;
void* acquire(size_t bytes);
void release(void* block, size_t bytes) noexcept;
// Pixels read from a file by mapping its pages privately (copy on write) rather than copying them into
// fresh memory, which costs a zeroed page for each 4 KiB: the caller's mapping of `bytes`, handed to the next
// block of that size this thread allocates (see mappedBitmap), and unmapped when that block is released.
void adoptMapping(void* mapping, size_t bytes);
// The adopted mapping, when `bytes` is its size; nothing otherwise.
void* takeAdopted(size_t bytes) noexcept;
// Unmaps `block` when it is an adopted mapping; false for memory of the allocator.
[[nodiscard]] bool releaseAdopted(void* block, size_t bytes) noexcept;
}  // namespace pixel_pool

// Leaves memory as it comes when a vector grows without a value given, for pixels about to be written whole;
// large blocks come from the pixel pool.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (void* mapped = pixel_pool::takeAdopted(n * sizeof(T))) return static_cast<T*>(mapped);
    if (n * sizeof(T) < pixel_pool::kPooledBytes) return std::allocator<T>::allocate(n);
    return static_cast<T*>(pixel_pool::acquire(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (pixel_pool::releaseAdopted(p, n * sizeof(T))) return;
    if (n * sizeof(T) < pixel_pool::kPooledBytes) return std::allocator<T>::deallocate(p, n);
    pixel_pool::release(p, n * sizeof(T));
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelMemory = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// Owned pixel memory in the format above.
struct Bitmap {
  int width = 0, height = 0;
  PixelMemory pixels;  // 4 × width × height bytes
  Bitmap() = default;
  // Transparent black.
  Bitmap(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4, 0) {}
  // Whatever the memory held: for a bitmap that is written whole before it is read.
  static Bitmap uninitialised(int w, int h) {
    Bitmap b;
    b.width = w, b.height = h;
    b.pixels.resize(size_t(w) * size_t(h) * 4);
    return b;
  }
  size_t bytesPerRow() const { return size_t(width) * 4; }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * bytesPerRow(); }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * bytesPerRow(); }
};

// A `width` × `height` bitmap whose pixels are the file's bytes from `offset` (a multiple of the page size),
// mapped privately: nothing is copied, pages are read in as they are first touched, and a change writes to a
// private copy of its page. The file must not be cut while the bitmap lives (its writers replace it by
// renaming). Nothing when the file cannot be mapped.
std::optional<Bitmap> mappedBitmap(int fd, long offset, int width, int height);

// CGColorSpaceRef: only device RGB exists.
class ColorSpace : public objc::Object {};

// CGImageRef: immutable pixels. An opaque image has every alpha at 255.
class Image : public objc::Object {
 public:
  explicit Image(Bitmap bitmap, bool opaque = false)
      : Image(std::make_shared<const Bitmap>(std::move(bitmap)), opaque) {}
  // Pixels shared with their maker, who changes them no more (a context copies before its next change).
  Image(std::shared_ptr<const Bitmap> bitmap, bool opaque) : bitmap_(std::move(bitmap)), opaque_(opaque) {}
  int width() const { return bitmap_->width; }
  int height() const { return bitmap_->height; }
  bool isOpaque() const { return opaque_; }
  const Bitmap& bitmap() const { return *bitmap_; }
  std::shared_ptr<const Bitmap> sharedBitmap() const { return bitmap_; }
  // The picture shrunk to `w` × `h` pixels (no larger than it), sampled nearest as drawing samples it. The
  // last one asked for is kept, since pictures such as icons are drawn at one size again and again.
  std::shared_ptr<const Bitmap> reducedTo(int w, int h) const;

 private:
  std::shared_ptr<const Bitmap> bitmap_;
  bool opaque_;
  mutable base::Mutex mutex_;  // an image may be drawn on several threads at once
  mutable std::shared_ptr<const Bitmap> reduced_ VITREO_GUARDED_BY(mutex_);
};

// CGContextRef for a bitmap, starting transparent black.
//
// Making an image lends the context's pixels to it rather than copying them; the context copies them back
// before its next change, so the image never changes. Pixels are cleared only when first needed: drawing
// that sets every pixel whatever lies under it (opaque, unclipped, covering the whole bitmap) skips the
// clear, and after it the context knows it is opaque, so an opaque image needs no pass over its alpha.
// Either way the pixels move when the context changes after making an image.
class Context : public objc::Object {
 public:
  Context(int width, int height)
      : bitmap_(std::make_shared<Bitmap>(Bitmap::uninitialised(width, height))), clip_{0, 0, width, height} {}
  const Bitmap& bitmap() const;
  // The pixels to change directly: what an image shares is copied first, and the context no longer counts on
  // being opaque.
  Bitmap& writableBitmap();
  int width() const { return bitmap_->width; }
  int height() const { return bitmap_->height; }
  const Affine& ctm() const { return ctm_; }
  void setCTM(const Affine& ctm) { ctm_ = ctm; }
  void translate(double tx, double ty);
  void scale(double sx, double sy);

  // The pixels drawing may touch: the whole bitmap until clipped.
  PixelBox clipBox() const { return clip_; }
  // Narrows the clip to the pixels whose centres lie in `rect` transformed by the CTM (its bounding box when
  // the transform rotates); geometry that is not finite clips everything away.
  void clipToRect(CGRect rect);
  // Keep and bring back the CTM and the clip (nests; a restore without a save does nothing).
  void saveGState();
  void restoreGState();
  // The pixels a fillRect of `rect` would cover now, clip aside.
  PixelBox pixelsCovered(CGRect rect) const;
  // Whether opaque drawing into `rect` now would set every pixel of the context, whatever lay under it: no
  // transparency layer open, nothing clipped away, the transform turning no corner, the rectangle covering
  // the bitmap. Whatever is drawn before such a drawing cannot show.
  bool coversEverything(CGRect rect) const;
  // Whether every pixel drawn so far (transparency layers aside) has alpha 255, as far as the context knows:
  // true after an opaque drawing over everything, until the bitmap is handed out for writing.
  bool isOpaque() const { return opaque_; }
  // Whether a transparency layer is open (drawing then goes into it, not into the context's pixels).
  bool hasOpenLayers() const { return !layers_.empty(); }
  // Where drawing goes now (the innermost open layer, else the context's own pixels, unshared), for a kernel
  // that composites "over" them itself; "over" keeps an opaque context opaque.
  Bitmap& pixelsToDrawOver() { return target(); }
  // What lies under `box` (cut to the bitmap) now: the context's pixels with every open transparency layer
  // composited over them at full opacity, innermost last. This is what a picture drawn next in the
  // innermost layer lies on, before the layers' own opacities fade the whole group.
  Bitmap composedPixels(PixelBox box) const;
  // The drawing held back over exactly `box` of the context's own pixels, as rows to draw on demand, for a
  // kernel that reads those pixels a part at a time and can take each part while it is drawn (a blur's
  // reduction, in the pass that enlarges a picture under it). make(y0, y1) draws rows [y0, y1) and may be
  // called from any thread; the context counts the drawing as done, so the caller must make every row of
  // the box once before anything else reads the pixels. Empty when no drawing over exactly `box` is held.
  // A picture enlarged a whole number of times over the context (the home-screen snapshot on a 3× screen) is
  // held back when it is drawn, until the pixels are next needed.
  std::function<void(int y0, int y1)> heldRows(PixelBox box);

  // Drawing in user space, composited "over" what is there. `alpha` multiplies the source.
  // A pixel is drawn when its centre lies in the transformed rectangle, no anti-aliasing; for axis-aligned
  // transforms the device rectangle is half-open, [x0, x1) × [y0, y1). Images are sampled nearest, a centre
  // on the edge between two source pixels taking the later one. Alphas are clamped to 0...1 and applied in 8
  // bits. Any transform works, rotations included; geometry that is not finite draws nothing. Only pixels
  // inside the clip change.
  void fillRect(CGRect rect, RGBA colour, double alpha = 1.0);
  // The premultiplied pixel that fillRect(rect, colour, alpha) would composite "over" exactly the pixels
  // `box` of the context's own memory, for a kernel that draws it there itself; none when that fill would do
  // something else (cover other pixels, go into an open layer, turn a corner) or nothing at all.
  std::optional<Pixel> fillOver(CGRect rect, RGBA colour, double alpha, PixelBox box) const;
  void drawImage(CGRect rect, const Image& image, double alpha = 1.0);
  // Group opacity: drawing between begin and end is composited as one picture with `alpha` (nests). An end
  // without a begin does nothing.
  void beginTransparencyLayer(double alpha);
  void endTransparencyLayer();
  // Everything composited into the context so far, as an image (open transparency layers are not part of it
  // until they end). `opaque` sets every alpha to 255 and keeps the premultiplied colour: the picture over
  // black.
  // Not const: the image borrows the pixels, so the context's next change copies them first.
  objc::Ref<Image> makeImage(bool opaque = false);

 private:
  // bitmap(), for the use given: an image made of the pixels is shown later, not read at once, so a pending
  // copy into them skips the cache.
  const Bitmap& settled(bool forImage) const;
  Bitmap& target();  // where drawing goes: the innermost open layer, else the context's pixels
  Bitmap& own();     // the context's pixels, cleared and not shared with an image, ready for a change
  // Whether drawing `w` × `h` under the memory transform `m` sets every pixel of the context.
  bool coversAll(const Affine& m, double w, double h) const;
  // The context's pixels, unshared, for drawing that sets every one of them: no clear, no copy.
  Bitmap& overwritten();

  struct TransparencyLayer {
    Bitmap pixels;
    double alpha;
    PixelBox clip;  // the clip when it began, which its end composites through
  };
  struct State {
    Affine ctm;
    PixelBox clip;
  };

  // The context's own pixels; they stay in place while layers are open.
  mutable std::shared_ptr<Bitmap> bitmap_;
  mutable bool cleared_ = false;  // the memory holds the pixels (else it is uninitialised and reads as clear)
  // When set, the pixels are this opaque picture of the context's size, not yet copied into bitmap_: an
  // opaque full-screen picture and a drawing over all of it are then one pass over the memory.
  mutable std::shared_ptr<const Bitmap> under_;
  // A picture enlarged over `box`, not yet drawn: drawn when the pixels are next needed, or made row by row
  // by the kernel that reads them next (heldRows). `under`, when set, is what lies under the whole context
  // (the under_ it was drawn over), read in place of the context's memory.
  struct Held {
    std::shared_ptr<const Bitmap> source, under;
    bool opaque;
    int factor;
    Affine m;
    uint8_t opacity;
    PixelBox box;
  };
  mutable std::optional<Held> held_;
  bool lent_ = false;    // an image shares bitmap_
  bool opaque_ = false;  // every alpha is 255
  Affine ctm_;
  PixelBox clip_;
  std::vector<TransparencyLayer> layers_;  // open transparency layers, innermost last
  std::vector<State> saved_;
};

}  // namespace cg
