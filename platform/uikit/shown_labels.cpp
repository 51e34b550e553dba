// Gathering the labels drawn on the screen.
#include "uikit/shown_labels.h"

#include <algorithm>

#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "uikit/animation.h"

namespace ui {
namespace {

CGRect intersection(CGRect a, CGRect b) {
  double x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
  double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  if (x1 <= x0 || y1 <= y0) return CGRect{};
  return CGRect{{x0, y0}, {x1 - x0, y1 - y0}};
}

bool empty(CGRect r) {
  return r.size.width <= 0 || r.size.height <= 0;
}

bool contains(CGRect outer, CGRect inner) {
  return outer.origin.x <= inner.origin.x && outer.origin.y <= inner.origin.y &&
         outer.origin.x + outer.size.width >= inner.origin.x + inner.size.width &&
         outer.origin.y + outer.size.height >= inner.origin.y + inner.size.height;
}

}  // namespace

bool coversScreen(const Layer& layer, CGRect shown, double alpha, CGRect screen) {
  if (alpha < 1 || layer.hasBackdrop() || !contains(shown, screen)) return false;
  auto colour = objc::cast<Color>(layer.backgroundColor());
  if (colour && colour->rgba().a >= 1) return true;
  // An opaque picture stretched or filled over the layer's bounds covers them; a fitted one may leave bars.
  const Ref<cg::Image>& picture = layer.contents();
  return picture && picture->isOpaque() && layer.contentMode() != ContentMode::ScaleAspectFit;
}

namespace {

// `origin` is where the layer's superlayer has its origin on the screen; `clip` is what may still be drawn.
void gather(const Layer& layer, CGPoint origin, CGRect clip, double alpha, CGRect screen,
            std::vector<ShownLabel>& out) {
  if (layer.isHidden()) return;
  alpha *= animation::presentedOpacity(layer);
  if (alpha <= 0) return;
  CGRect frame{{origin.x + layer.frame().origin.x, origin.y + layer.frame().origin.y}, layer.frame().size};
  // Nothing drawn before an opaque layer that fills the screen shows through it.
  if (coversScreen(layer, intersection(frame, clip), alpha, screen)) out.clear();
  if (auto* label = dynamic_cast<Label*>(layer.view())) {
    auto text = fnd::text(label->text());
    if (text && !text->empty() && !empty(intersection(frame, clip)))
      out.push_back({Ref<Label>(label), *text, frame, alpha});
  }
  if (layer.masksToBounds()) clip = intersection(clip, frame);
  if (empty(clip)) return;
  for (const Layer* sublayer : layer.drawingOrder())
    gather(*sublayer, frame.origin, clip, alpha, screen, out);
}

}  // namespace

std::vector<ShownLabel> shownLabels(const Screen& screen) {
  VITREO_ASSERT_MAIN_THREAD();
  std::vector<ShownLabel> labels;
  for (Window* window : screen.windows())
    gather(*window->layer(), CGPoint{0, 0}, screen.bounds(), 1.0, screen.bounds(), labels);
  return labels;
}

std::string listedTexts(const std::vector<ShownLabel>& labels) {
  std::vector<std::string> seen;
  std::string listing;
  for (const ShownLabel& label : labels) {
    if (std::find(seen.begin(), seen.end(), label.text) != seen.end()) continue;
    seen.push_back(label.text);
    listing += (listing.empty() ? "\"" : ", \"") + label.text + "\"";
  }
  return listing.empty() ? "no text" : listing;
}

}  // namespace ui
