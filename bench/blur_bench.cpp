// The screen blur: the dark style's backdrop of a full screen against OpenCV doing the same work, and how far
// it is from a full-resolution Gaussian.
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <string>

#include "blur_boxes.h"
#include "cg/blur.h"
#include "harness.h"
#include "pictures.h"

namespace {

constexpr int kWidth = 1125, kHeight = 2436;  // 375 × 812 points at scale 3

const cg::Bitmap& screen() {
  static const cg::Bitmap pixels = bench::artwork(kWidth, kHeight, 3);
  return pixels;
}

const double kLuma[3] = {0.2126, 0.7152, 0.0722};

// Saturation then tint of 4-channel float pixels in levels, as cg/blur.h defines them; the colour is
// clamped to [0, alpha] between the two.
void saturateAndTint(cv::Mat& pixels, const cg::BackdropLook& look) {
  const double s = look.saturation, ta = look.tint.a, keep = 1 - ta;
  const double tint[4] = {look.tint.r * ta * 255, look.tint.g * ta * 255, look.tint.b * ta * 255, ta * 255};
  for (int y = 0; y < pixels.rows; ++y) {
    float* p = pixels.ptr<float>(y);
    for (int x = 0; x < pixels.cols; ++x, p += 4) {
      double out[3];
      for (int i = 0; i < 3; ++i) {
        double v = 0;
        for (int j = 0; j < 3; ++j) v += ((1 - s) * kLuma[j] + (i == j ? s : 0)) * p[j];
        out[i] = std::clamp(v, 0.0, double(p[3]));
      }
      for (int i = 0; i < 3; ++i) p[i] = float(tint[i] + out[i] * keep);
      p[3] = float(tint[3] + p[3] * keep);
    }
  }
}

// OpenCV doing our work, the fastest way it has. The same reduction: the whole blocks by its area resize with
// an integer factor (its fast path), and the picture's last partial column and row of blocks, their edges
// extended, on their own (a full-picture border copy would cost a frame's copy). Three box passes of our
// widths, edges extended, on the reduced grid in float (so the passes do not round), saturation and tint
// there, then a bilinear upsample of 8-bit pixels (OpenCV's fixed-point SIMD path) to the blocks' full size,
// of which the picture's part is the result.
struct ReferenceBlur {
  int f;
  std::vector<int> boxes;
  cg::BackdropLook look;
  cv::Mat small, strip, grid, grid8, big;
  explicit ReferenceBlur(const cg::BackdropLook& l) : f(cg::reductionFactor(l.sigma)), look(l) {
    // As ours does: the grid's blur is narrowed by what the reduction and the upsample add.
    double upsample = 0;
    for (int x = 0; x < f; ++x) {
      int period = 2 * f, num = ((2 * x + 1 - f) % period + period) % period;
      double t = double(num) / period;
      upsample += t * (1 - t) * f;
    }
    double rest = l.sigma * l.sigma - (f * f - 1) / 12.0 - upsample;
    boxes = cg::boxesForGauss(std::sqrt(rest) / f, 3);
  }
  void operator()(const cv::Mat& in, cv::Mat& out) {
    const int wholeX = in.cols / f, wholeY = in.rows / f;
    const int blocksX = (in.cols + f - 1) / f, blocksY = (in.rows + f - 1) / f;
    small.create(blocksY, blocksX, CV_8UC4);
    cv::Mat inner = small(cv::Rect(0, 0, wholeX, wholeY));
    cv::resize(in(cv::Rect(0, 0, wholeX * f, wholeY * f)), inner, inner.size(), 0, 0, cv::INTER_AREA);
    if (blocksX > wholeX) {
      cv::copyMakeBorder(in(cv::Rect(wholeX * f, 0, in.cols - wholeX * f, wholeY * f)), strip, 0, 0, 0,
                         blocksX * f - in.cols, cv::BORDER_REPLICATE);
      cv::Mat column = small(cv::Rect(wholeX, 0, 1, wholeY));
      cv::resize(strip, column, column.size(), 0, 0, cv::INTER_AREA);
    }
    if (blocksY > wholeY) {
      cv::copyMakeBorder(in(cv::Rect(0, wholeY * f, in.cols, in.rows - wholeY * f)), strip, 0,
                         blocksY * f - in.rows, 0, blocksX * f - in.cols, cv::BORDER_REPLICATE);
      cv::Mat row = small(cv::Rect(0, wholeY, blocksX, 1));
      cv::resize(strip, row, row.size(), 0, 0, cv::INTER_AREA);
    }
    small.convertTo(grid, CV_32FC4);
    for (int width : boxes)
      if (width > 1) cv::blur(grid, grid, cv::Size(width, width), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    saturateAndTint(grid, look);
    grid.convertTo(grid8, CV_8UC4);
    cv::resize(grid8, big, cv::Size(blocksX * f, blocksY * f), 0, 0, cv::INTER_LINEAR);
    out = big(cv::Rect(0, 0, in.cols, in.rows));
  }
};

struct Distance {
  double mean = 0, max = 0;
};

// The mean absolute difference of the colour channels and the largest of any channel, in levels, of two
// 8-bit pictures.
Distance distance(const cv::Mat& ours, const cv::Mat& other) {
  cv::Mat difference;
  cv::absdiff(ours, other, difference);
  cv::Scalar mean = cv::mean(difference);
  double max = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &max);
  return {(mean[0] + mean[1] + mean[2]) / 3, max};
}

// The backdrop as cg/blur.h defines it, computed in floats at full resolution and rounded to 8 bits at the
// end, as a perfect implementation would give it: a Gaussian of sigma (kernel to 4 sigma) with the edges
// extended, then saturation and tint.
cv::Mat exactBackdrop(const cv::Mat& in, const cg::BackdropLook& look) {
  cv::Mat pixels, rounded;
  in.convertTo(pixels, CV_32FC4);
  cv::GaussianBlur(pixels, pixels, cv::Size(0, 0), look.sigma, look.sigma, cv::BORDER_REPLICATE);
  saturateAndTint(pixels, look);
  pixels.convertTo(rounded, CV_8UC4);
  return rounded;
}

std::string levels(const char* what, Distance d) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %.3f levels mean, %.2f max", what, d.mean, d.max);
  return text;
}

// Checked once, on one thread (more threads split the same arithmetic): ours within 0.5 levels on average
// and 4 at most of the reference (which rounds its grid to 8 bits and extends the grid's edges where ours
// extends the picture's); the blur itself (no saturation or tint) within 0.2 levels on average and under 3 at
// most of a full-resolution Gaussian; and the whole look within what cg/blur.h promises of the same done in
// floats at full resolution (1 level on average, 6 at most).
const bench::Agreement& agreement(const cg::BackdropLook& look) {
  static const bench::Agreement checked = [&] {
    const cv::Mat in = bench::wrap(screen());
    const cg::Bitmap shown = cg::applyBackdrop(screen(), look, 1);
    cv::Mat reference;
    ReferenceBlur{look}(in, reference);
    const Distance apart = distance(bench::wrap(shown), reference);
    const cg::BackdropLook blurOnly{look.sigma, 1, {}};
    const Distance blur =
        distance(bench::wrap(cg::applyBackdrop(screen(), blurOnly, 1)), exactBackdrop(in, blurOnly));
    const Distance whole = distance(bench::wrap(shown), exactBackdrop(in, look));
    const bool agrees = apart.mean < 0.5 && apart.max <= 4 && blur.mean < 0.2 && blur.max < 3 &&
                        whole.mean < 1 && whole.max <= 6;
    return bench::Agreement{agrees, levels("from the reference", apart) + " (within 0.5, 4); blur " +
                                        levels("from a full-resolution Gaussian", blur) +
                                        " (under 0.2, 3); look " + levels("from it in floats", whole) +
                                        " (within 1, 6)"};
  }();
  return checked;
}

void ScreenBlur(benchmark::State& state) {
  const int threads = int(state.range(0));
  const cg::Bitmap& behind = screen();
  const cg::BackdropLook look = cg::backdropLook(cg::BackdropStyle::Dark, 3.0);
  const bench::Row row{threads == 1 ? "screen blur (1 thread)" : "screen blur (default threads)", 0.4,
                       "OpenCV doing the same work, 1 thread"};
  bench::PairTimer timer;
  if (!timer.agree(state, row, agreement(look))) return;
  cv::Mat in = bench::wrap(behind), out;
  ReferenceBlur reference(look);
  cg::Bitmap shown;
  for (auto _ : state)
    timer.run(
        [&] {
          cg::applyBackdrop(behind, look, shown, threads);
          benchmark::DoNotOptimize(shown.pixels.data());
        },
        [&] { reference(in, out); });
  timer.report(state, row);
}

}  // namespace

BENCHMARK(ScreenBlur)->Arg(1)->Arg(0)->MinTime(1.0)->Unit(benchmark::kMillisecond);
