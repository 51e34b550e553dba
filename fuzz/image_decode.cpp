// The image decoders on any bytes, with the limits the host decodes artwork and icons with: a picture of a
// size within the limits whose pixels are valid premultiplied RGBA, or nil; never a crash, a leak or a read
// past the input. Built twice, with PNG seeds and with JPEG seeds (VITREO_FUZZ_JPEG, which also runs the
// reduced-scale JPEG decode and checks the sums taken while decoding, and those of the scan decoder for
// baseline files, against it).
#include <cstdint>
#include <optional>
#include <span>

#include "cg/codec.h"
#include "check.h"

namespace {

void checkPicture(const objc::Ref<cg::Image>& image, const cg::codec::DecodeLimits& limits) {
  if (!image) return;
  const cg::Bitmap& b = image->bitmap();
  FUZZ_CHECK(b.width > 0 && b.height > 0 && b.width <= limits.maxWidth && b.height <= limits.maxHeight);
  FUZZ_CHECK(b.pixels.size() == size_t(b.width) * size_t(b.height) * 4);
  for (size_t i = 0; i < b.pixels.size(); i += 4) {
    uint8_t a = b.pixels[i + 3];
    FUZZ_CHECK(b.pixels[i] <= a && b.pixels[i + 1] <= a && b.pixels[i + 2] <= a);
    FUZZ_CHECK(!image->isOpaque() || a == 255);
  }
}

#ifdef VITREO_FUZZ_JPEG
// The sums taken as the rows are decoded: those of the reduced decode's pixels, and there exactly when it is.
void checkSums(std::span<const uint8_t> bytes, const cg::codec::DecodeLimits& limits,
               const objc::Ref<cg::Image>& image) {
  const std::optional<cg::ChannelSums> sums = cg::codec::sumJpegScaled(bytes, 8, limits);
  FUZZ_CHECK(bool(sums) == bool(image));
  if (!image) return;
  cg::ChannelSums expected;
  const auto& p = image->bitmap().pixels;
  for (size_t i = 0; i < p.size(); i += 4) expected.r += p[i], expected.g += p[i + 1], expected.b += p[i + 2];
  expected.a = 255 * uint64_t(p.size() / 4);
  FUZZ_CHECK(*sums == expected);
  // The 1/8-scale scan decoder, where it takes the file, gives libjpeg's sums too.
  const std::optional<cg::ChannelSums> fast = cg::codec::detail::sumJpegEighthScan(bytes, limits);
  FUZZ_CHECK(!fast || *fast == expected);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cg::codec::DecodeLimits limits;
  std::span<const uint8_t> bytes(data, size);
  checkPicture(cg::codec::decode(bytes, limits), limits);
#ifdef VITREO_FUZZ_JPEG
  const objc::Ref<cg::Image> reduced = cg::codec::decodeJpegScaled(bytes, 8, limits);
  checkPicture(reduced, limits);
  checkSums(bytes, limits, reduced);
#endif
  return 0;
}
