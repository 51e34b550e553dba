// decode(), decodeFile() and writePng(): choosing a decoder, and pictures in files.
#include <new>

#include "device/files.h"
#include "internal.h"

namespace cg::codec {
namespace {

// Bad-allocation-safe wrapper: a picture within the limits may still not fit in memory, which is nil too.
template <class F>
objc::Ref<cg::Image> guarded(F&& decodeIt) {
  // Only std::bad_alloc becomes nil; any other exception passes through to the caller. Unwinding
  // destroys the decoder's locals first, so JpegReader's destructor still releases libjpeg's
  // memory.
  try {
    return decodeIt();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

objc::Ref<cg::Image> decode(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() > limits.maxBytes) return nullptr;
  // The signatures differ in their first byte (0x89 against 0xff), so the order of these tests
  // does not matter. Both check the length first, so empty input falls through to nil.
  if (detail::isPng(bytes)) return guarded([&] { return detail::decodePng(bytes, limits); });
  if (isJpeg(bytes)) return guarded([&] { return detail::decodeJpeg(bytes, 1, limits); });
  return nullptr;
}

objc::Ref<cg::Image> decodeJpegScaled(std::span<const uint8_t> bytes, int scaleDenominator,
                                      const DecodeLimits& limits) {
  // Checked here because readHeader hands the value to libjpeg as scale_denom without checking it:
  // 3 or 0 stops here.
  if (scaleDenominator != 1 && scaleDenominator != 2 && scaleDenominator != 4 && scaleDenominator != 8)
    return nullptr;
  if (bytes.size() > limits.maxBytes || !isJpeg(bytes)) return nullptr;
  return guarded([&] { return detail::decodeJpeg(bytes, scaleDenominator, limits); });
}

std::optional<cg::ChannelSums> sumJpegScaled(std::span<const uint8_t> bytes, int scaleDenominator,
                                             const DecodeLimits& limits) {
  if (scaleDenominator != 1 && scaleDenominator != 2 && scaleDenominator != 4 && scaleDenominator != 8)
    return std::nullopt;
  if (bytes.size() > limits.maxBytes || !isJpeg(bytes)) return std::nullopt;
  // guarded() returns an image, so the sums need their own handler: sumJpeg allocates a row
  // buffer, or a whole bitmap for files such as CMYK ones.
  try {
    return detail::sumJpeg(bytes, scaleDenominator, limits);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

objc::Ref<cg::Image> decodeFile(const std::filesystem::path& hostPath, const DecodeLimits& limits) {
  auto bytes = device::readFileBounded(hostPath, limits.maxBytes);
  return bytes ? decode(*bytes, limits) : nullptr;
}

namespace {
bool writeEncoded(const std::filesystem::path& hostPath, const std::vector<uint8_t>& bytes) {
  // The encoder reports failure as an empty vector; testing that first keeps an existing file from
  // being replaced by an empty one.
  return !bytes.empty() && device::writeFileAtomically(hostPath, bytes);
}
}  // namespace

bool writePng(const std::filesystem::path& hostPath, const cg::Bitmap& bitmap, bool opaque, bool shareCores) {
  return writeEncoded(hostPath, encodePng(bitmap, opaque, shareCores));
}

bool writePng(const std::filesystem::path& hostPath, std::span<const uint8_t> pixels, int width, int height,
              bool opaque) {
  // shareCores keeps its default of false here, so this overload compresses in one part.
  return writeEncoded(hostPath, encodePng(pixels, width, height, opaque));
}

}  // namespace cg::codec
