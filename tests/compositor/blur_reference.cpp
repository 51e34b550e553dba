// The reference backdrop: separable Gaussian, then colour, all in doubles.
#include "blur_reference.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace reference {

cg::Bitmap backdrop(const cg::Bitmap& behind, const cg::BackdropLook& look) {
  const int w = behind.width, h = behind.height;
  std::vector<double> plane(behind.pixels.begin(), behind.pixels.end()), pass(plane.size());

  // A sigma of zero, below zero or NaN fails this test, and the plane goes on to the colour steps
  // unblurred.
  if (look.sigma > 0) {
    const int radius = int(std::ceil(4 * look.sigma));
    std::vector<double> kernel(size_t(2 * radius + 1));
    double total = 0;
    for (int k = -radius; k <= radius; ++k)
      total += kernel[size_t(k + radius)] = std::exp(-k * k / (2 * look.sigma * look.sigma));
    // Dividing by the total makes the weights sum to 1, so a flat picture keeps its level although
    // the tails are cut off.
    for (double& v : kernel) v /= total;
    // One pass along rows (step 4 doubles) or columns (step 4w), with each index clamped into the line.
    auto convolve = [&](const double* in, double* out, int lines, int length, size_t lineStep, size_t step) {
      // Offsets for every tap position, worked out once per pass. With length 3, radius 2 and step
      // 4 they are 0, 0, 0, 4, 8, 8, 8, and pixel i uses the 2 × radius + 1 entries starting at i.
      std::vector<size_t> at(size_t(length + 2 * radius));
      for (int i = -radius; i < length + radius; ++i)
        at[size_t(i + radius)] = size_t(std::clamp(i, 0, length - 1)) * step;
      const double* weights = kernel.data();
      for (int line = 0; line < lines; ++line) {
        const double* from = in + size_t(line) * lineStep;
        double* to = out + size_t(line) * lineStep;
        for (int i = 0; i < length; ++i) {
          const size_t* taps = at.data() + i;
          double sum[4] = {0, 0, 0, 0};
          for (int k = 0; k <= 2 * radius; ++k) {
            const double* p = from + taps[k];
            for (int c = 0; c < 4; ++c) sum[c] += weights[k] * p[c];
          }
          for (int c = 0; c < 4; ++c) to[size_t(i) * step + size_t(c)] = sum[c];
        }
      }
    };
    convolve(plane.data(), pass.data(), h, w, size_t(w) * 4, 4);
    // The column pass writes back into plane, so the colour loop reads the same buffer whether or
    // not there was a blur.
    convolve(pass.data(), plane.data(), w, h, 4, size_t(w) * 4);
  }

  cg::Bitmap out(w, h);
  const double luma[3] = {0.2126, 0.7152, 0.0722};
  const double ta = look.tint.a, tint[3] = {look.tint.r, look.tint.g, look.tint.b};
  for (size_t i = 0; i < plane.size(); i += 4) {
    double* p = &plane[i];
    double a = p[3];
    double l = luma[0] * p[0] + luma[1] * p[1] + luma[2] * p[2];
    for (int c = 0; c < 3; ++c) {
      // The upper limit is the pixel's own alpha, since a premultiplied component may not exceed
      // it.
      double saturated = std::clamp(l + look.saturation * (p[c] - l), 0.0, a);
      // The tint is not premultiplied, hence the factor ta. A tint of 0.11 at alpha 0.73 over a
      // component of 64 gives 20.48 + 17.28 = 37.76, stored as 38.
      out.pixels[i + size_t(c)] = uint8_t(std::lround(tint[c] * ta * 255 + (1 - ta) * saturated));
    }
    out.pixels[i + 3] = uint8_t(std::lround(ta * 255 + (1 - ta) * a));
  }
  return out;
}

}  // namespace reference
