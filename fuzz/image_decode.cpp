// The image decoders on any bytes, with the limits the host decodes artwork and icons with: a picture of a
// size within the limits whose pixels are valid premultiplied RGBA, or nil; never a crash, a leak or a read
// past the input. Built twice, with PNG seeds and with JPEG seeds (VITREO_FUZZ_JPEG, which also runs the
// reduced-scale JPEG decode).
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cg::codec::DecodeLimits limits;
  std::span<const uint8_t> bytes(data, size);
  checkPicture(cg::codec::decode(bytes, limits), limits);
#ifdef VITREO_FUZZ_JPEG
  checkPicture(cg::codec::decodeJpegScaled(bytes, 8, limits), limits);
#endif
  return 0;
}
