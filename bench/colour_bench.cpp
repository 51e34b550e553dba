// Colour statistics: an artwork's tint, the average of decoded pixels and an icon's primary colour, against
// libjpeg-turbo with OpenCV.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cg/codec.h"
#include "colour/NEPColorUtils.h"
#include "colour/average.h"
#include "foundation/objects.h"
#include "harness.h"
#include "pictures.h"
#include "uikit/UIKit.h"
#include "uikit/views.h"

namespace {

// The 1000 × 1000 artwork as a JPEG (4:2:0, quality 90) in the data object imageWithData: takes, and its
// bytes: the reference decodes the same bytes in the same memory as ours, so that where they lie costs both
// sides alike.
struct Artwork {
  objc::id data = fnd::data(cg::codec::encodeJpeg(bench::artwork(1000, 1000), 90));
  const std::vector<uint8_t>& jpeg = objc::cast<fnd::Data>(data)->bytes();
};
const Artwork& artworkJpeg() {
  static const Artwork artwork;
  return artwork;
}

cg::RGBA rgbaOf(const objc::id& colour) {
  auto c = objc::cast<ui::Color>(colour);
  return c ? c->rgba() : cg::RGBA{-1, -1, -1, -1};
}

// The largest distance, in 8-bit levels, between a colour and the exact per-channel mean of the pixels.
double levelError(const cg::RGBA& colour, const cv::Scalar& exact) {
  return std::max({std::abs(colour.r * 255 - exact[0]), std::abs(colour.g * 255 - exact[1]),
                   std::abs(colour.b * 255 - exact[2])});
}

std::string levels(double error) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f levels from the exact average", error);
  return text;
}

// The tint of artwork data as the tweak takes it (imageWithData: and averageColor:withAlpha:), against
// libjpeg-turbo decoding the same JPEG in full and cv::mean (the user's comparison: what a plain decode and
// average costs), or at 1/8 scale, which is what ours decodes (the floor).
void artworkToTint(benchmark::State& state, const bench::Row& row, int scaleDenominator, double tolerance) {
  const Artwork& artwork = artworkJpeg();
  auto tint = [&] {
    objc::id image = msg::imageWithData(UIImage, artwork.data);
    return rgbaOf(msg::averageColor_withAlpha(NEPColorUtils, image, 1.0));
  };
  cg::RGBA ours = tint();
  cv::Scalar reference = cv::mean(bench::decodeJpegReference(artwork.jpeg, scaleDenominator));
  const double apart = levelError(ours, reference);
  char figures[96];
  std::snprintf(figures, sizeof figures, "%.3g levels from the reference's average (within %g)", apart,
                tolerance);
  bench::PairTimer timer;
  if (!timer.agree(state, row, {apart <= tolerance, figures})) return;
  for (auto _ : state)
    timer.run([&] { ours = tint(); },
              [&] { reference = cv::mean(bench::decodeJpegReference(artwork.jpeg, scaleDenominator)); });
  timer.report(state, row);
}

// The average of 8 × 8 block means is the pixels' average up to rounding and the blocks' edges: half a level.
void ArtworkToTint(benchmark::State& state) {
  artworkToTint(state, {"artwork to tint", 0.6, "full decode + cv::mean"}, 1, 0.5);
}
// The same decode: the same colour to a millionth of a level. The reference is libjpeg-turbo's own 1/8-scale
// decode, the floor for a general decoder; ours decodes a baseline file's entropy-coded data itself, doing
// less (codec/jpeg_eighth.cpp), and the row is judged at the floor: met unless ours is measurably slower.
void ArtworkToTintReduced(benchmark::State& state) {
  artworkToTint(state, {"artwork to tint (1/8 decode)", 1.0, "1/8-scale decode + cv::mean", 0, true}, 8,
                1e-6);
}

// The artwork as decoded pixels (not kept as JPEG bytes, whose average comes from its reduced decode).
const objc::id& decodedArtwork() {
  static const objc::id decoded = msg::imageWithData(UIImage, artworkJpeg().data);
  static const objc::id image = objc::make<ui::Image>(objc::cast<ui::Image>(decoded)->pixels(), 1.0);
  return image;
}

void AverageOfPixels(benchmark::State& state) {
  const objc::id& image = decodedArtwork();
  const cg::Bitmap& pixels = objc::cast<ui::Image>(image)->pixels()->bitmap();
  cv::Mat mat = bench::wrap(pixels);
  bench::PairTimer timer;
  cg::RGBA ours{};
  cv::Scalar reference;
  for (auto _ : state)
    timer.run([&] { ours = rgbaOf(msg::averageColor_withAlpha(NEPColorUtils, image, 1.0)); },
              [&] { reference = cv::mean(mat); });
  timer.report(state, {"average of pixels", 1.0, "cv::mean"}, levels(levelError(ours, reference)));
}

// The same kernel held to one thread, as the reference is.
void AverageOfPixelsOneThread(benchmark::State& state) {
  const cg::Bitmap& pixels = objc::cast<ui::Image>(decodedArtwork())->pixels()->bitmap();
  cv::Mat mat = bench::wrap(pixels);
  bench::PairTimer timer;
  std::optional<cg::RGBA> ours;
  cv::Scalar reference;
  for (auto _ : state)
    timer.run([&] { ours = colour::average(pixels, 1); }, [&] { reference = cv::mean(mat); });
  timer.report(state, {"average of pixels (1 thread)", 1.0, "cv::mean"},
               levels(levelError(ours.value_or(cg::RGBA{}), reference)));
}

// OpenCV's way to the same colour: a 16 × 16 × 16 histogram of the colours (calcHist), its heaviest cell
// (minMaxIdx finds the first maximum in memory order, red-major, which is our lower-index tie-break), and the
// mean of the pixels in that cell (inRange's mask, then mean). The icon is opaque, so every pixel weighs the
// same and the alpha-weighted cells of ours are these plain ones.
cv::Scalar histogramPrimary(const cv::Mat& rgba, cv::Mat& histogram, cv::Mat& mask) {
  static const int channels[] = {0, 1, 2}, bins[] = {16, 16, 16};
  static const float range[] = {0, 256};
  static const float* ranges[] = {range, range, range};
  cv::calcHist(&rgba, 1, channels, cv::Mat(), histogram, 3, bins, ranges);
  int cell[3] = {};
  cv::minMaxIdx(histogram, nullptr, nullptr, nullptr, cell);
  const cv::Scalar low(cell[0] * 16, cell[1] * 16, cell[2] * 16, 0);
  const cv::Scalar high(cell[0] * 16 + 15, cell[1] * 16 + 15, cell[2] * 16 + 15, 255);
  cv::inRange(rgba, low, high, mask);
  return cv::mean(rgba, mask);
}

void PrimaryColour(benchmark::State& state) {
  static const objc::id icon =
      objc::make<ui::Image>(objc::make<cg::Image>(bench::artwork(180, 180, 7), true), 3.0);
  const cg::Bitmap& pixels = objc::cast<ui::Image>(icon)->pixels()->bitmap();
  const cv::Mat rgba = bench::wrap(pixels);
  const bench::Row row{"primary colour", 0.3, "OpenCV histogram, heaviest cell, its mean"};
  cv::Mat histogram, mask;
  objc::id primary;
  cv::Scalar reference;
  // Agreement: the same colour to a millionth of a level (both are exact means of the same pixels).
  primary = msg::primary(msg::averageColors_withAlpha(NEPColorUtils, icon, 1.0));
  reference = histogramPrimary(rgba, histogram, mask);
  const double apart = levelError(rgbaOf(primary), reference);
  char figures[96];
  std::snprintf(figures, sizeof figures, "colours %.2g levels apart (within 1e-6)", apart);
  bench::PairTimer timer;
  if (!timer.agree(state, row, {apart < 1e-6, figures})) return;
  for (auto _ : state)
    timer.run([&] { primary = msg::primary(msg::averageColors_withAlpha(NEPColorUtils, icon, 1.0)); },
              [&] { reference = histogramPrimary(rgba, histogram, mask); });
  benchmark::DoNotOptimize(primary.get());
  timer.report(state, row);
}

}  // namespace

BENCHMARK(ArtworkToTint)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(ArtworkToTintReduced)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageOfPixels)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageOfPixelsOneThread)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(PrimaryColour)->MinTime(1.0)->Unit(benchmark::kMillisecond);
