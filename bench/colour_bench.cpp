// Colour statistics: an artwork's tint, the average of decoded pixels and an icon's primary colour, against
// libjpeg-turbo with OpenCV.
#include <opencv2/core.hpp>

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

// The 1000 × 1000 artwork as a JPEG (4:2:0, quality 90) and as the data object imageWithData: takes.
struct Artwork {
  std::vector<uint8_t> jpeg = cg::codec::encodeJpeg(bench::artwork(1000, 1000), 90);
  objc::id data = fnd::data(jpeg);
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

void ArtworkToTint(benchmark::State& state) {
  const Artwork& artwork = artworkJpeg();
  bench::PairTimer timer;
  cg::RGBA ours{};
  cv::Scalar reference;
  for (auto _ : state)
    timer.run(
        [&] {
          objc::id image = msg::imageWithData(UIImage, artwork.data);
          ours = rgbaOf(msg::averageColor_withAlpha(NEPColorUtils, image, 1.0));
        },
        [&] { reference = cv::mean(bench::decodeJpegReference(artwork.jpeg)); });
  state.counters["level_error"] = levelError(ours, reference);
  timer.report(state, {"artwork to tint", 0.6, "full decode + cv::mean"},
               levels(levelError(ours, reference)));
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

void PrimaryColour(benchmark::State& state) {
  static const objc::id icon =
      objc::make<ui::Image>(objc::make<cg::Image>(bench::artwork(180, 180, 7), true), 3.0);
  const cg::Bitmap& pixels = objc::cast<ui::Image>(icon)->pixels()->bitmap();
  cv::Mat rgba = bench::wrap(pixels);
  bench::PairTimer timer;
  objc::id primary;
  for (auto _ : state)
    timer.run([&] { primary = msg::primary(msg::averageColors_withAlpha(NEPColorUtils, icon, 1.0)); },
              [&] {
                // The samples kmeans needs: one row of three floats per pixel.
                cv::Mat samples(rgba.rows * rgba.cols, 3, CV_32F);
                for (int y = 0, i = 0; y < rgba.rows; ++y)
                  for (int x = 0; x < rgba.cols; ++x, ++i) {
                    const uint8_t* p = rgba.ptr(y) + 4 * x;
                    float* s = samples.ptr<float>(i);
                    s[0] = p[0], s[1] = p[1], s[2] = p[2];
                  }
                cv::Mat labels, centres;
                cv::theRNG().state = 12345;
                cv::kmeans(samples, 5, labels, cv::TermCriteria(cv::TermCriteria::COUNT, 10, 0), 1,
                           cv::KMEANS_PP_CENTERS, centres);
                benchmark::DoNotOptimize(centres.data);
              });
  benchmark::DoNotOptimize(primary.get());
  timer.report(state, {"primary colour", 0.05, "cv::kmeans k=5, 10 iterations"});
}

}  // namespace

BENCHMARK(ArtworkToTint)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageOfPixels)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(AverageOfPixelsOneThread)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(PrimaryColour)->MinTime(1.0)->Unit(benchmark::kMillisecond);
