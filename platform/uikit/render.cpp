// Layer-tree rendering and image contexts.
#include "uikit/render.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "uikit/animation.h"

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

void draw(const Layer& layer, cg::Context& context, bool isRoot) {
  if (layer.isHidden()) return;
  double alpha = animation::presentedOpacity(layer);
  if (alpha <= 0) return;

  cg::Affine saved = context.ctm();
  if (!isRoot) context.translate(layer.frame().origin.x, layer.frame().origin.y);
  CGRect bounds = layer.bounds();
  bool group = alpha < 1 && !layer.sublayers().empty();
  double own = group ? 1.0 : alpha;
  if (group) context.beginTransparencyLayer(alpha);

  if (auto colour = objc::cast<Color>(layer.backgroundColor())) context.fillRect(bounds, colour->rgba(), own);
  if (auto picture = layer.contents()) {
    // Contents are drawn at one picture pixel per point unless the view sized them otherwise.
    CGSize size{double(picture->width()), double(picture->height())};
    if (View* v = layer.view())
      if (auto* imageView = dynamic_cast<ImageView*>(v); imageView && imageView->image())
        size = imageView->image()->size();
    context.drawImage(placePicture(bounds, size, layer.contentMode()), *picture, own);
  }
  for (const Layer* sublayer : layer.drawingOrder()) draw(*sublayer, context, false);

  if (group) context.endTransparencyLayer();
  context.setCTM(saved);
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
  draw(layer, context, true);
}

}  // namespace ui

void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale) {
  if (scale <= 0) scale = ui::Screen::main()->scale();
  auto width = static_cast<size_t>(std::max(0.0, std::round(size.width * scale)));
  auto height = static_cast<size_t>(std::max(0.0, std::round(size.height * scale)));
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
  auto& stack = ui::imageContexts();
  return stack.empty() ? nullptr : stack.back().context.get();
}

objc::id UIGraphicsGetImageFromCurrentImageContext() {
  auto& stack = ui::imageContexts();
  if (stack.empty() || !stack.back().context) return nullptr;
  const ui::ImageContext& top = stack.back();
  return objc::make<ui::Image>(top.context->makeImage(top.opaque), top.scale);
}

void UIGraphicsEndImageContext() {
  auto& stack = ui::imageContexts();
  if (!stack.empty()) stack.pop_back();
}
