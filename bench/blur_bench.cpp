// The screen blur: the dark style's backdrop of a full screen against OpenCV's quarter-resolution pipeline.
#include <opencv2/imgproc.hpp>

#include "cg/blur.h"
#include "harness.h"
#include "pictures.h"

namespace {

constexpr int kWidth = 1125, kHeight = 2436;  // 375 × 812 points at scale 3

const cg::Bitmap& screen() {
  static const cg::Bitmap pixels = bench::artwork(kWidth, kHeight, 3);
  return pixels;
}

// Area downsample by 4, a Gaussian of the same reach (sigma / 4 on the quarter grid) with the edges
// extended, and a linear upsample back to full size.
void referenceBlur(const cv::Mat& in, double sigma, cv::Mat& out) {
  cv::Mat small, blurred;
  cv::resize(in, small, cv::Size(in.cols / 4, in.rows / 4), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(small, blurred, cv::Size(0, 0), sigma / 4, sigma / 4, cv::BORDER_REPLICATE);
  cv::resize(blurred, out, in.size(), 0, 0, cv::INTER_LINEAR);
}

void ScreenBlur(benchmark::State& state) {
  int threads = int(state.range(0));
  const cg::Bitmap& behind = screen();
  cv::Mat in = bench::wrap(behind), out;
  cg::BackdropLook look = cg::backdropLook(cg::BackdropStyle::Dark, 3.0);
  bench::PairTimer timer;
  for (auto _ : state)
    timer.run(
        [&] {
          cg::Bitmap shown = cg::applyBackdrop(behind, look, threads);
          benchmark::DoNotOptimize(shown.pixels.data());
        },
        [&] { referenceBlur(in, look.sigma, out); });
  timer.report(state, {threads == 1 ? "screen blur (1 thread)" : "screen blur (default threads)", 0.4,
                       "OpenCV quarter-res pipeline, 1 thread"});
}

}  // namespace

BENCHMARK(ScreenBlur)->Arg(1)->Arg(0)->MinTime(1.0)->Unit(benchmark::kMillisecond);
