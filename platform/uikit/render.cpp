// Layer-tree rendering and image contexts.
#include "render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "dispatch/dispatch.h"
#include "uikit/UIGraphics.h"
#include "uikit/animation.h"
#include "uikit/label.h"

namespace ui {

namespace {

// Where a picture of `picture` points goes inside `bounds` for a content mode.
CGRect placePicture(CGRect bounds, CGSize picture, ContentMode mode) {
  if (mode == ContentMode::ScaleToFill || picture.width <= 0 || picture.height <= 0) return bounds;
  double sx = bounds.size.width / picture.width, sy = bounds.size.height / picture.height;
  double s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
  CGSize size{picture.width * s, picture.height * s};
  return CGRect{{bounds.origin.x + (bounds.size.width - size.width) / 2,
                 bounds.origin.y + (bounds.size.height - size.height) / 2},
                size};
}

// Draws `picture` onto device pixels `box` (memory coordinates) at `alpha`.
void drawAt(cg::Context& context, const cg::PixelBox& box, cg::Bitmap picture, double alpha) {
  cg::Affine saved = context.ctm();
  // With this transform user space is memory space, so the picture's row 0 lands on row box.y0.
  context.setCTM(cg::Affine{1, 0, 0, -1, 0, double(context.height())});
  auto image = objc::make<cg::Image>(std::move(picture));
  context.drawImage(CGRect{{double(box.x0), double(box.y0)}, {double(box.width()), double(box.height())}},
                    *image, alpha);
  context.setCTM(saved);
}

void draw(const Layer& layer, cg::Context& context, bool isRoot, const BackdropFilter* backdrop) {
  if (layer.isHidden()) return;
  double alpha = animation::presentedOpacity(layer);
  if (alpha <= 0) return;

  context.saveGState();
  if (!isRoot) context.translate(layer.frame().origin.x, layer.frame().origin.y);
  CGRect bounds = layer.bounds();
  if (layer.masksToBounds()) context.clipToRect(bounds);

  bool drawsBackdrop = backdrop && layer.hasBackdrop();
  auto colour = objc::cast<Color>(layer.backgroundColor());
  auto picture = layer.contents();
  auto* label = dynamic_cast<const Label*>(layer.view());
  bool text = label && label->hasText();
  // Opacity fades what the layer draws as one picture; a single drawing of its own can take it directly.
  int drawings = int(drawsBackdrop) + int(bool(colour)) + int(bool(picture)) + int(text);
  bool group = alpha < 1 && (!layer.sublayers().empty() || drawings > 1);
  double own = group ? 1.0 : alpha;
  if (group) context.beginTransparencyLayer(alpha);

  if (drawsBackdrop) {
    cg::PixelBox box = context.pixelsCovered(bounds).intersect(context.clipBox());
    if (!box.empty()) {
      cg::Bitmap shown = context.composedPixels(box);
      (*backdrop)(layer, shown);
      if (shown.width == box.width() && shown.height == box.height())
        drawAt(context, box, std::move(shown), own);
    }
  }
  if (colour) context.fillRect(bounds, colour->rgba(), own);
  if (picture) {
    // Contents are drawn at one picture pixel per point unless the view sized them otherwise.
    CGSize size{double(picture->width()), double(picture->height())};
    if (View* v = layer.view())
      if (auto* imageView = dynamic_cast<ImageView*>(v); imageView && imageView->image())
        size = imageView->image()->size();
    context.drawImage(placePicture(bounds, size, layer.contentMode()), *picture, own);
  }
  if (text) label->drawText(context, bounds, own);
  for (const Layer* sublayer : layer.drawingOrder()) draw(*sublayer, context, false, backdrop);

  if (group) context.endTransparencyLayer();
  context.restoreGState();
}

struct ImageContext {
  objc::Ref<cg::Context> context;
  double scale;
  bool opaque;
};
std::vector<ImageContext>& imageContexts() {
  static auto* stack = new std::vector<ImageContext>();
  return *stack;
}

}  // namespace

void renderLayer(const Layer& layer, cg::Context& context) {
  VITREO_ASSERT_MAIN_THREAD();
  draw(layer, context, true, nullptr);
}

void renderLayer(const Layer& layer, cg::Context& context, const BackdropFilter& backdrop) {
  VITREO_ASSERT_MAIN_THREAD();
  draw(layer, context, true, backdrop ? &backdrop : nullptr);
}

}  // namespace ui

namespace {

// The pixels of `points` at `scale`, rounded; 0 for a measure that is empty or that no bitmap can hold
// (negative, not a number, infinite, or wider than any context takes), so that no context opens.
size_t pixelsFor(CGFloat points, CGFloat scale) {
  double pixels = std::round(points * scale);
  return pixels >= 1 && pixels <= double(INT_MAX) ? static_cast<size_t>(pixels) : 0;
}

}  // namespace

void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale) {
  VITREO_ASSERT_MAIN_THREAD();
  if (scale <= 0) scale = ui::Screen::main()->scale();
  size_t width = pixelsFor(size.width, scale), height = pixelsFor(size.height, scale);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGContextRef context =
      CGBitmapContextCreate(nullptr, width, height, 8, width * 4, space, kCGImageAlphaPremultipliedLast);
  CGColorSpaceRelease(space);
  if (context) {
    // Flipped and scaled: one point is `scale` pixels and the top row of the picture is the top of the
    // bitmap.
    CGContextTranslateCTM(context, 0, static_cast<CGFloat>(height));
    CGContextScaleCTM(context, scale, -scale);
  }
  ui::imageContexts().push_back({objc::Ref<cg::Context>::adopt(context), scale, opaque});
}

CGContextRef UIGraphicsGetCurrentContext() {
  VITREO_ASSERT_MAIN_THREAD();
  auto& stack = ui::imageContexts();
  return stack.empty() ? nullptr : stack.back().context.get();
}

objc::id UIGraphicsGetImageFromCurrentImageContext() {
  VITREO_ASSERT_MAIN_THREAD();
  auto& stack = ui::imageContexts();
  if (stack.empty() || !stack.back().context) return nullptr;
  const ui::ImageContext& top = stack.back();
  return objc::make<ui::Image>(top.context->makeImage(top.opaque), top.scale);
}

void UIGraphicsEndImageContext() {
  VITREO_ASSERT_MAIN_THREAD();
  auto& stack = ui::imageContexts();
  if (!stack.empty()) stack.pop_back();
}
