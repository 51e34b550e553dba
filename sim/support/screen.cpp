// Rendering an app's screen for the simulator.
#include "screen.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "arguments.h"
#include "cg/codec.h"
#include "device/files.h"
#include "uikit/compositor.h"

namespace sim {
namespace {

// The picture `factor` times smaller, each pixel the mean of a factor × factor block, rounded to nearest.
// Column sums of a band of rows first, in flat loops the compiler vectorises; the division is a multiply by
// the rounded-up reciprocal, exact for sums this small (below 2^17, against 2^32 / factor²).
cg::Bitmap shrunk(cg::Bitmap picture, int factor) {
  if (factor <= 1) return picture;
  cg::Bitmap small(picture.width / factor, picture.height / factor);
  const uint32_t area = uint32_t(factor * factor), half = area / 2;
  const uint64_t reciprocal = ((uint64_t(1) << 32) + area - 1) / area;
  const size_t across = size_t(small.width) * factor * 4;  // the bytes of a band's row that blocks cover
  std::vector<uint32_t> columns(across);
  for (int y = 0; y < small.height; ++y) {
    std::fill(columns.begin(), columns.end(), 0u);
    for (int dy = 0; dy < factor; ++dy) {
      const uint8_t* p = picture.row(y * factor + dy);
      for (size_t e = 0; e < across; ++e) columns[e] += p[e];
    }
    uint8_t* out = small.row(y);
    for (int x = 0; x < small.width; ++x)
      for (int k = 0; k < 4; ++k) {
        uint32_t sum = 0;
        for (int dx = 0; dx < factor; ++dx) sum += columns[(size_t(x) * factor + dx) * 4 + k];
        out[4 * x + k] = static_cast<uint8_t>((uint64_t(sum + half) * reciprocal) >> 32);
      }
  }
  return small;
}

}  // namespace

Handler renderHandler() {
  return [](const std::vector<std::string>& args, Reply reply) {
    auto factor = args.size() == 2 ? wholeNumber(args[1]) : std::optional<long long>(1);
    if (args.empty() || args.size() > 2 || !factor || *factor < 1 || *factor > 16)
      return reply(errorReply("render takes a file and a shrink factor from 1 to 16"));
    cg::Bitmap screen = shrunk(ui::compositeScreen(), static_cast<int>(*factor));
    // A ".jpg" file is JPEG (the live page's frames), anything else the exact PNG.
    bool jpeg = std::filesystem::path(args[0]).extension() == ".jpg";
    if (jpeg ? !device::writeFileAtomically(args[0], cg::codec::encodeJpeg(screen, 88))
             : !cg::codec::writePng(args[0], screen, true))
      return reply(errorReply("cannot write " + args[0]));
    Json out = Json::Object{};
    out.set("size", Json::Array{screen.width, screen.height});
    reply(okReply(out));
  };
}

}  // namespace sim
