// Layer-tree rendering and image contexts.
#include "render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include "base/never_destroyed.h"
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

// Whether every alpha of the bitmap is 255.
bool everyAlphaFull(const cg::Bitmap& bitmap) {
  const uint8_t* p = bitmap.pixels.data();
  uint8_t all = 255;
  for (size_t i = 3, n = bitmap.pixels.size(); i < n; i += 4) all &= p[i];
  return all == 255;
}

// Draws `picture` onto device pixels `box` (memory coordinates) at `alpha`; `opaque` when every alpha of it
// is 255, which lets the picture replace what lies under it instead of blending with it (the same pixels).
void drawAt(cg::Context& context, const cg::PixelBox& box, cg::Bitmap picture, double alpha, bool opaque) {
  cg::Affine saved = context.ctm();
  // With this transform user space is memory space, so the picture's row 0 lands on row box.y0.
  context.setCTM(cg::Affine{1, 0, 0, -1, 0, double(context.height())});
  auto image = objc::make<cg::Image>(std::move(picture), opaque);
  context.drawImage(CGRect{{double(box.x0), double(box.y0)}, {double(box.width()), double(box.height())}},
                    *image, alpha);
  context.setCTM(saved);
}

// The picture a layer's contents show and the rectangle they are drawn into.
CGRect pictureRect(const Layer& layer, const cg::Image& picture) {
  // Contents are drawn at one picture pixel per point unless the view sized them otherwise.
  CGSize size{double(picture.width()), double(picture.height())};
  if (View* v = layer.view())
    if (auto* imageView = dynamic_cast<ImageView*>(v); imageView && imageView->image())
      size = imageView->image()->size();
  return placePicture(layer.bounds(), size, layer.contentMode());
}

// Finds the last drawing of the tree, in drawing order, that sets every pixel of the context opaquely: a
// background colour or an opaque picture at full opacity over the whole context, with no translucent
// ancestor (whose group would blend it). The geometry follows draw() below.
void scan(const Layer& layer, cg::Context& context, bool isRoot, bool translucent, OpaqueCover& found) {
  if (layer.isHidden()) return;
  double alpha = animation::presentedOpacity(layer);
  if (alpha <= 0) return;
  context.saveGState();
  if (!isRoot) context.translate(layer.frame().origin.x, layer.frame().origin.y);
  CGRect bounds = layer.bounds();
  if (layer.masksToBounds()) context.clipToRect(bounds);
  translucent = translucent || alpha < 1;
  if (!translucent) {
    auto colour = objc::cast<Color>(layer.backgroundColor());
    if (colour && colour->rgba().a >= 1 && context.coversEverything(bounds)) found = {&layer, false};
    auto picture = layer.contents();
    if (picture && picture->isOpaque() && picture->width() > 0 && picture->height() > 0 &&
        context.coversEverything(pictureRect(layer, *picture)))
      found = {&layer, true};
  }
  for (const Layer* sublayer : layer.drawingOrder()) scan(*sublayer, context, false, translucent, found);
  context.restoreGState();
}

// A backdrop to draw over the context's own pixels, held until the next drawing, so that a fill of the same
// pixels that comes next (a panel's colour over a blur) is drawn in the backdrop's pass.
struct PendingBackdrop {
  const Layer* layer;
  cg::PixelBox box;
  uint8_t opacity;
};

// The drawing state of one render: where drawing starts when an opaque cover hides what precedes it.
struct Pass {
  const Backdrops* backdrop = nullptr;
  OpaqueCover from;
  bool reached = true;  // the cover has been drawn (or there is none): everything draws
  std::optional<PendingBackdrop> pending;
  bool leadsToCover(const Layer& layer) const {
    for (const Layer* l = from.layer; l; l = l->superlayer())
      if (l == &layer) return true;
    return false;
  }
};

// How many drawings the layer's subtree makes (counting stops at 2), as draw() below would make them; 2 also
// when a drawing lies under a translucent descendant, whose own fade a single drawing could not take.
int drawingsBelow(const Layer& layer, bool top, bool backdrops) {
  if (layer.isHidden()) return 0;
  double alpha = animation::presentedOpacity(layer);
  if (alpha <= 0) return 0;
  auto* label = dynamic_cast<const Label*>(layer.view());
  int count = int(backdrops && layer.hasBackdrop()) + int(bool(layer.backgroundColor())) +
              int(bool(layer.contents())) + int(label && label->hasText());
  for (const Layer* sublayer : layer.drawingOrder()) {
    if (count > 1) break;
    count += drawingsBelow(*sublayer, false, backdrops);
  }
  return !top && alpha < 1 && count > 0 ? 2 : std::min(count, 2);
}

// Draws the backdrop held back, if any, with `fill` over it in the same pass when given.
void flush(Pass& pass, cg::Context& context, const cg::Pixel* fill = nullptr) {
  if (!pass.pending) return;
  PendingBackdrop held = *pass.pending;
  pass.pending.reset();
  // A drawing the context holds back over the same pixels (the snapshot enlarged under the blur) is made by
  // the backdrop's reduction as it reads each part: one pass over the memory instead of two.
  std::function<void(int, int)> rows = context.heldRows(held.box);
  pass.backdrop->over(*held.layer, context.pixelsToDrawOver(), held.box, held.opacity, fill, rows);
}

// `fade`: the opacity of an enclosing layer whose subtree makes a single drawing, which takes it directly.
void draw(const Layer& layer, cg::Context& context, bool isRoot, Pass& pass, double fade = 1) {
  if (layer.isHidden()) return;
  double alpha = animation::presentedOpacity(layer);
  if (alpha <= 0) return;
  alpha *= fade;
  // Before the cover only the layers that lead to it are visited; their own drawings lie under it.
  bool under = !pass.reached;
  if (under && !pass.leadsToCover(layer)) return;
  bool isCover = under && &layer == pass.from.layer;
  if (isCover) pass.reached = true;
  const Backdrops* backdrop = under ? nullptr : pass.backdrop;

  context.saveGState();
  if (!isRoot) context.translate(layer.frame().origin.x, layer.frame().origin.y);
  CGRect bounds = layer.bounds();
  if (layer.masksToBounds()) context.clipToRect(bounds);

  bool drawsBackdrop = backdrop && layer.hasBackdrop();
  auto colour = objc::cast<Color>(layer.backgroundColor());
  auto picture = layer.contents();
  auto* label = dynamic_cast<const Label*>(layer.view());
  bool text = label && label->hasText();
  if (under && !isCover) colour = nullptr, picture = nullptr, text = false;
  if (isCover && pass.from.byPicture) colour = nullptr;
  // Opacity fades what the layer draws as one picture; a single drawing of its own can take it directly.
  int drawings = int(drawsBackdrop) + int(bool(colour)) + int(bool(picture)) + int(text);
  bool group = alpha < 1 && (!layer.sublayers().empty() || drawings > 1);
  // A group of one drawing is that drawing faded: the same pixels without a layer the size of the screen.
  double passed = 1;
  if (group && drawingsBelow(layer, true, backdrop) <= 1) group = false, passed = alpha;
  double own = group ? 1.0 : alpha;
  // A backdrop held back is drawn before any later drawing (a colour is below).
  if (group || drawsBackdrop) flush(pass, context);
  if (group) context.beginTransparencyLayer(alpha);

  if (drawsBackdrop) {
    cg::PixelBox box = context.pixelsCovered(bounds).intersect(context.clipBox());
    if (!box.empty()) {
      bool opaqueBehind = context.isOpaque();
      bool everything =
          box == cg::PixelBox{0, 0, context.width(), context.height()} && !context.hasOpenLayers();
      uint8_t opacity = uint8_t(std::lround(std::clamp(own, 0.0, 1.0) * 255));
      cg::Bitmap shown;
      if (!context.hasOpenLayers() && backdrop->over) {
        // What lies behind is the context's own pixels: filtered and drawn over where they are, when the
        // next drawing is known.
        if (opacity > 0) pass.pending = PendingBackdrop{&layer, box, opacity};
      } else {
        if (everything)
          backdrop->into(layer, context.bitmap(), shown);  // read in place, not copied
        else
          backdrop->into(layer, context.composedPixels(box), shown);
        if (shown.width == box.width() && shown.height == box.height())
          drawAt(context, box, std::move(shown), own, opaqueBehind && everyAlphaFull(shown));
      }
    }
  }
  if (colour) {
    // A colour over exactly the pixels of the backdrop held back is drawn in the backdrop's pass.
    std::optional<cg::Pixel> over =
        pass.pending ? context.fillOver(bounds, colour->rgba(), own, pass.pending->box) : std::nullopt;
    flush(pass, context, over ? &*over : nullptr);
    if (!over) context.fillRect(bounds, colour->rgba(), own);
  }
  if (picture) flush(pass, context), context.drawImage(pictureRect(layer, *picture), *picture, own);
  if (text) flush(pass, context), label->drawText(context, bounds, own);
  for (const Layer* sublayer : layer.drawingOrder()) draw(*sublayer, context, false, pass, passed);

  if (group) flush(pass, context), context.endTransparencyLayer();
  context.restoreGState();
}

struct ImageContext {
  objc::Ref<cg::Context> context;
  double scale;
  bool opaque;
};
std::vector<ImageContext>& imageContexts() {
  static base::NeverDestroyed<std::vector<ImageContext>> stack;
  return *stack;
}

}  // namespace

void renderLayer(const Layer& layer, cg::Context& context) {
  VITREO_ASSERT_MAIN_THREAD();
  Pass pass;
  draw(layer, context, true, pass);
}

void renderLayer(const Layer& layer, cg::Context& context, const BackdropFilter& backdrop) {
  VITREO_ASSERT_MAIN_THREAD();
  Pass pass;
  Backdrops backdrops;
  if (backdrop)
    backdrops.into = [&backdrop](const Layer& l, const cg::Bitmap& behind, cg::Bitmap& out) {
      out = behind;
      backdrop(l, out);
    };
  pass.backdrop = backdrop ? &backdrops : nullptr;
  draw(layer, context, true, pass);
}

void findOpaqueCover(const Layer& layer, cg::Context& context, OpaqueCover& found) {
  VITREO_ASSERT_MAIN_THREAD();
  scan(layer, context, true, false, found);
}

void renderLayer(const Layer& layer, cg::Context& context, const Backdrops& backdrops,
                 const OpaqueCover& from) {
  VITREO_ASSERT_MAIN_THREAD();
  Pass pass;
  pass.backdrop = backdrops.into ? &backdrops : nullptr;
  pass.from = from;
  pass.reached = !from.layer;
  draw(layer, context, true, pass);
  flush(pass, context);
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
