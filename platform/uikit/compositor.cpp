// The screen compositor: windows by level onto black, effect views blurring what lies behind them.
#include "uikit/compositor.h"

#include <cmath>
#include <vector>

#include "cg/blur.h"
#include "dispatch/dispatch.h"
#include "render.h"

namespace ui {

namespace {

constexpr double kMaxSide = 16384;

cg::BackdropStyle backdropStyle(BlurStyle style) {
  // Extra light has no figures of its own here and shows as light.
  return style == BlurStyle::Dark ? cg::BackdropStyle::Dark : cg::BackdropStyle::Light;
}

}  // namespace

cg::Bitmap compositeScreen(const Screen& screen) {
  VITREO_ASSERT_MAIN_THREAD();
  double scale = screen.scale();
  CGSize points = screen.bounds().size;
  double width = std::round(points.width * scale), height = std::round(points.height * scale);
  if (!(width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide)) return cg::Bitmap();

  auto made = objc::make<cg::Context>(int(width), int(height));
  cg::Context& context = *made;
  auto place = [&](const Window& window) {
    // Upright: the top of the screen is memory row 0.
    context.setCTM(cg::Affine{});
    context.translate(0, height);
    context.scale(scale, -scale);
    context.translate(window.frame().origin.x, window.frame().origin.y);
  };

  // What the last opaque drawing over the whole screen hides is not drawn: the windows under a full-screen
  // picture, and the black behind them.
  std::vector<Window*> windows = screen.windows();
  OpaqueCover cover;
  size_t first = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    const Layer* before = cover.layer;
    place(*windows[i]);
    findOpaqueCover(*windows[i]->layer(), context, cover);
    if (cover.layer != before) first = i;
  }
  if (!cover.layer) context.fillRect(CGRectMake(0, 0, width, height), cg::RGBA{0, 0, 0, 1});

  auto look = [scale](const Layer& layer) {
    return cg::backdropLook(backdropStyle(layer.backdropStyle()), scale);
  };
  Backdrops backdrop;
  backdrop.into = [look](const Layer& layer, const cg::Bitmap& behind, cg::Bitmap& out) {
    out = cg::Bitmap::uninitialised(behind.width, behind.height);  // pooled: no fresh pages to fault in
    cg::applyBackdrop(behind, look(layer), out);
  };
  backdrop.over = [look](const Layer& layer, cg::Bitmap& pixels, cg::PixelBox box, uint8_t opacity,
                         const cg::Pixel* fill, const std::function<void(int, int)>& rows) {
    cg::drawBackdropOver(pixels, look(layer), opacity, 0, box, fill, rows);
  };
  for (size_t i = first; i < windows.size(); ++i) {
    place(*windows[i]);
    renderLayer(*windows[i]->layer(), context, backdrop, i == first ? cover : OpaqueCover{});
  }
  return std::move(context.writableBitmap());
}

cg::Bitmap compositeScreen() {
  return compositeScreen(*Screen::main());
}

}  // namespace ui
