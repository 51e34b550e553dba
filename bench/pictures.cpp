// Benchmark pictures and the reference decoder.
#include "pictures.h"

#include <cstdio>  // jpeglib.h needs FILE
//
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <random>

namespace bench {

cg::Bitmap artwork(int width, int height, unsigned seed) {
  cg::Bitmap out(width, height);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  struct Disc {
    double x, y, radius, r, g, b;
  };
  std::vector<Disc> discs;
  // Braced initialisers are evaluated left to right, which fixes the order of the draws as x, y,
  // radius, r, g, b. Discs and noise share one generator, so adding or moving a draw changes every
  // pixel that follows.
  for (int i = 0; i < 7; ++i)
    discs.push_back(
        {unit(random), unit(random), 0.08 + 0.2 * unit(random), unit(random), unit(random), unit(random)});
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.row(y);
    double v = double(y) / height;
    for (int x = 0; x < width; ++x) {
      double u = double(x) / width;
      double r = 0.5 + 0.4 * std::sin(6 * u + 2 * v), g = 0.4 + 0.3 * std::cos(5 * v - 3 * u),
             b = 0.5 + 0.4 * std::sin(4 * (u + v) + 1);
      for (const Disc& d : discs) {
        // Distance in radii: the weight is 0.8 at the centre, 0.6 at half the radius and 0 at the
        // rim, so a disc has no hard edge. Later discs blend over earlier ones.
        double dist = std::hypot(u - d.x, v - d.y) / d.radius;
        double w = dist < 1 ? 0.8 * (1 - dist * dist) : 0;
        r += w * (d.r - r), g += w * (d.g - g), b += w * (d.b - b);
      }
      auto level = [&](double c) {
        return uint8_t(std::clamp(int(std::lround(255 * c)) + noise(random), 0, 255));
      };
      row[4 * x + 0] = level(r);
      row[4 * x + 1] = level(g);
      row[4 * x + 2] = level(b);
      row[4 * x + 3] = 255;
    }
  }
  return out;
}

namespace {

// `base` must stay first: fail() casts libjpeg's pointer to it back to the whole struct.
struct Errors {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// libjpeg requires that error_exit not return; its default ends the process.
[[noreturn]] void fail(j_common_ptr c) {
  longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1);
}

// Kept free of objects with destructors, because of the longjmp.
[[gnu::noinline]] bool decodeInto(jpeg_decompress_struct* info, Errors* errors,
                                  std::span<const uint8_t> bytes, int scaleDenominator, cv::Mat* out) {
  // The standard handlers go in first, as this call would overwrite error_exit. The jump target is
  // set before creation, which can itself fail.
  info->err = jpeg_std_error(&errors->base);
  errors->base.error_exit = fail;
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return false;
  info->out_color_space = JCS_EXT_RGBA;
  info->scale_num = 1;
  info->scale_denom = unsigned(scaleDenominator);
  jpeg_start_decompress(info);
  // The scaled size is known only once decompression has started.
  out->create(int(info->output_height), int(info->output_width), CV_8UC4);
  JSAMPROW rows[16];
  while (info->output_scanline < info->output_height) {
    const int left = int(info->output_height - info->output_scanline), count = std::min(left, 16);
    // A call may return fewer rows than asked, so the pointers are set again from output_scanline
    // each time.
    for (int i = 0; i < count; ++i) rows[i] = out->ptr(int(info->output_scanline) + i);
    jpeg_read_scanlines(info, rows, JDIMENSION(count));
  }
  jpeg_finish_decompress(info);
  return true;
}

}  // namespace

cv::Mat decodeJpegReference(std::span<const uint8_t> bytes, int scaleDenominator) {
  jpeg_decompress_struct info{};
  Errors errors{};
  cv::Mat out;
  // The Mat lives here, outside the function that longjmp returns to, so its destructor runs
  // normally. `info` is destroyed on success and failure alike, and a partly filled picture is
  // dropped.
  bool ok = decodeInto(&info, &errors, bytes, scaleDenominator, &out);
  jpeg_destroy_decompress(&info);
  return ok ? out : cv::Mat();
}

cv::Mat wrap(const cg::Bitmap& bitmap) {
  // The bitmap must outlive the Mat, and writing through the Mat would change a const bitmap.
  return cv::Mat(bitmap.height, bitmap.width, CV_8UC4, const_cast<uint8_t*>(bitmap.pixels.data()));
}

}  // namespace bench
