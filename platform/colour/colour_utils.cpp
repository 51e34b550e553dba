// NEPColorUtils and its palettes, over the colour statistics.
#include "colour/NEPColorUtils.h"
#include "colour/average.h"
#include "objc/define.h"
#include "uikit/views.h"

namespace colour {
namespace {

// Carries the three colours of one picture from averageColors to the accessors below; a colour
// that is not set there stays nil.
class Palette : public objc::Object {
 public:
  objc::id primary, secondary, background;
};

// The alpha given replaces the colour's own and is clamped, so 1.5 gives an opaque colour and -1 a
// clear one.
objc::id withAlpha(cg::RGBA rgba, double alpha) {
  rgba.a = std::clamp(alpha, 0.0, 1.0);
  return objc::make<ui::Color>(rgba);
}

// The pixels of a picture.
const cg::Bitmap* pixelsOf(const objc::id& image) {
  auto picture = objc::cast<ui::Image>(image);
  if (!picture) return nullptr;
  const objc::Ref<cg::Image>& pixels = picture->pixels();
  // The pointer is borrowed from the image, so it must not outlive the caller's hold on that
  // image.
  return pixels ? &pixels->bitmap() : nullptr;
}

// The average colour of a picture; for a JPEG, its reduced decode's sums serve as well (its pixels are block
// means).
std::optional<cg::RGBA> averageOf(const objc::id& image) {
  auto picture = objc::cast<ui::Image>(image);
  if (picture && picture->previewSums()) return average(*picture->previewSums());
  const cg::Bitmap* pixels = pixelsOf(image);
  return pixels ? average(*pixels) : std::nullopt;
}

objc::id averageColor(objc::id, objc::SEL, objc::id image, double alpha) {
  auto rgba = averageOf(image);
  // Nil for an object without pixels, and for a wholly transparent picture, whose alpha sum of
  // zero leaves nothing to divide by.
  return rgba ? withAlpha(*rgba, alpha) : objc::id();
}

objc::id averageColors(objc::id, objc::SEL, objc::id image, double alpha) {
  const cg::Bitmap* pixels = pixelsOf(image);
  if (!pixels) return nullptr;
  const auto [colours, mean] = dominantAndAverage(*pixels, 2);
  auto palette = objc::make<Palette>();
  if (!colours.empty()) {
    palette->primary = withAlpha(colours[0], alpha);
    // A picture whose visible pixels all share one cell yields a single colour, which then serves
    // as both.
    palette->secondary = withAlpha(colours.size() > 1 ? colours[1] : colours[0], alpha);
  }
  // With no visible pixel there is no mean and no dominant colour either: the palette is still
  // returned, with all three colours nil.
  if (mean) palette->background = withAlpha(*mean, alpha);
  return palette;
}

objc::id primary(objc::id self, objc::SEL) {
  // The cast is unchecked: it relies on this function being registered for Palette's class only.
  return static_cast<Palette*>(self.get())->primary;
}
objc::id secondary(objc::id self, objc::SEL) {
  return static_cast<Palette*>(self.get())->secondary;
}
objc::id background(objc::id self, objc::SEL) {
  return static_cast<Palette*>(self.get())->background;
}

class ColorUtils : public objc::Object {};

}  // namespace

void registerColourClasses() {
  objc::ClassBuilder<ColorUtils>("NEPColorUtils", objc::NSObjectClass())
      .classImp(msg::averageColor_withAlpha, &averageColor)
      .classImp(msg::averageColors_withAlpha, &averageColors);
  objc::ClassBuilder<Palette>("NEPPalette", objc::NSObjectClass())
      .imp(msg::primary, &primary)
      .imp(msg::secondary, &secondary)
      .imp(msg::background, &background);
}

}  // namespace colour
