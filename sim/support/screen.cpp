// Rendering an app's screen for the simulator.
#include "screen.h"

#include <filesystem>

#include "arguments.h"
#include "cg/codec.h"
#include "device/files.h"
#include "uikit/compositor.h"

namespace sim {
namespace {

// The picture `factor` times smaller, each pixel the mean of a factor × factor block.
cg::Bitmap shrunk(cg::Bitmap picture, int factor) {
  if (factor <= 1) return picture;
  cg::Bitmap small(picture.width / factor, picture.height / factor);
  for (int y = 0; y < small.height; ++y)
    for (int x = 0; x < small.width; ++x) {
      unsigned sum[4] = {0, 0, 0, 0};
      for (int dy = 0; dy < factor; ++dy) {
        const uint8_t* p = picture.row(y * factor + dy) + 4 * x * factor;
        for (int dx = 0; dx < factor; ++dx, p += 4)
          for (int k = 0; k < 4; ++k) sum[k] += p[k];
      }
      uint8_t* out = small.row(y) + 4 * x;
      for (int k = 0; k < 4; ++k)
        out[k] = static_cast<uint8_t>((sum[k] + factor * factor / 2) / (factor * factor));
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
