// A slow, obvious renderer that cg::Context is checked against: one pixel at a time, in doubles, straight
// from the drawing rules in cg/bitmap.h (pixel centres, nearest source pixel, premultiplied "over", alphas in
// 8 bits), each drawing step rounded to 8 bits as a bitmap stores it. Tests only; single-threaded.
#pragma once

#include <utility>
#include <vector>

#include "cg/bitmap.h"

namespace reference {

class Canvas {
 public:
  Canvas(int width, int height);
  void setCTM(const cg::Affine& ctm) { ctm_ = ctm; }
  void fillRect(CGRect rect, cg::RGBA colour, double alpha);
  void drawImage(CGRect rect, const cg::Bitmap& image, bool opaque, double alpha);
  void beginTransparencyLayer(double alpha);
  void endTransparencyLayer();
  // The context's own pixels (open layers not included).
  const cg::Bitmap& pixels() const { return stack_.front().first; }

 private:
  struct Sample {
    bool inside = false;
    double dx = 0, dy = 0;  // the pixel centre's offset from the rectangle's smaller corner, user space
    double width = 0, height = 0;  // the rectangle's size
  };
  // Where the centre of memory pixel (x, y) falls relative to `rect` in user space.
  Sample locate(CGRect rect, int x, int y) const;
  // Puts premultiplied `src` (0...255 per channel) over pixel (x, y) of the current target.
  void over(int x, int y, const double src[4]);

  int width_, height_;
  cg::Affine ctm_;
  std::vector<std::pair<cg::Bitmap, double>>
      stack_;  // the context's pixels, then open layers with their alpha
};

}  // namespace reference
