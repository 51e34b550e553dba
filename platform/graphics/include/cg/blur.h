// Backdrop filters of effect views: what an effect view shows of the pixels behind it.
//
// A backdrop is a blur, then a saturation change, then a tint composited over:
//   - the blur is a Gaussian of standard deviation `sigma` pixels, the region's edges extended (clamped);
//   - saturation scales each colour's distance from its Rec. 709 luma (1 leaves it alone, 0 makes grey),
//     the result clamped to a valid premultiplied colour;
//   - the tint is a straight colour composited "over" the result.
// Pixels in and out are a8b8g8r8 premultiplied, as everywhere in cg (see cg/bitmap.h); the output has the
// input's size and memory order, and its alpha is the input's alpha with the tint over it (opaque in, opaque
// out).
//
// How it is fast: the Gaussian is approximated by three box passes each way (box widths from the "boxes for
// Gauss" formula, running sums, so constant time per pixel whatever sigma is), done on a grid reduced by an
// integer factor chosen from sigma (area averages of factor × factor blocks), and brought back to full size
// bilinearly; the blur run on the reduced grid is narrowed so that the whole chain has the variance asked
// for. Saturation and tint are affine per pixel, so they commute with the linear upsample and run on the
// reduced grid before it (clamped there, so every output pixel is a valid premultiplied colour). Arithmetic
// per pixel is in integers (12.4 fixed point between the passes). Compared with a full-resolution Gaussian
// in doubles the result stays within 1 level on average and 6 at most (tests/compositor/blur_test.cpp). A
// full 1125 × 2436 screen takes about ten milliseconds on one thread, about four memcpys of it.
//
// Threads: the functions are pure and may be called from any thread. applyBackdrop may share the work out in
// `threads` parts (the caller's thread counts as one), the others taken by the global queue's workers as they
// come to them (dispatch/parallel.h); it starts no thread of its own and returns when every part is done.
#pragma once

#include <functional>
#include <vector>

#include "cg/bitmap.h"

namespace cg {

// The looks of the platform's blur effects, as the platform numbers them.
enum class BackdropStyle : int { Light = 1, Dark = 2 };

struct BackdropLook {
  double sigma = 0;       // Gaussian standard deviation, in pixels; 0 or less (or NaN): no blur; at most 10^4
  double saturation = 1;  // 1: unchanged
  RGBA tint{};            // straight colour composited over; alpha 0 for none
};

// A style at `scale` pixels per point (sigma = radius × scale): light: radius 30 points, saturation 1.8,
// then white at alpha 0.30 over it; dark: radius 20 points, saturation 1.8, then white 0.11 at alpha 0.73.
BackdropLook backdropLook(BackdropStyle style, double scale);

// Applications at or above this many pixels use two threads unless told otherwise.
inline constexpr long kBackdropThreadedPixels = 256 * 1024;

// The backdrop of `behind` in `look`, into `out` (which may be `behind` itself: filtering in place saves
// the output's allocation). `threads` < 1 picks: two for images of at least kBackdropThreadedPixels, else
// one.
void applyBackdrop(const Bitmap& behind, const BackdropLook& look, Bitmap& out, int threads = 0);
Bitmap applyBackdrop(const Bitmap& behind, const BackdropLook& look, int threads = 0);

// The backdrop of `region` of `pixels` (all of them when empty) composited "over" that region at `opacity`,
// in place: the same pixels as applyBackdrop's picture of the region drawn over it at that opacity by a
// context (cg/bitmap.h), without the picture's memory. `thenFill`, when given, is a premultiplied colour
// composited over the region after it, as a context's fillRect over the region would (Context::fillOver),
// in the same pass instead of another one over the memory. `makeRows`, when given, draws rows [y0, y1) of
// `pixels` that are not drawn yet (a context's held drawing: Context::heldRows): each row of the region is
// made once, by whichever thread reads it first, just before the blur's reduction reads it, while it is in
// that core's cache.
void drawBackdropOver(Bitmap& pixels, const BackdropLook& look, uint8_t opacity, int threads = 0,
                      PixelBox region = {}, const Pixel* thenFill = nullptr,
                      const std::function<void(int y0, int y1)>& makeRows = {});

}  // namespace cg
