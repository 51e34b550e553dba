// Gathering the labels drawn on the screen.
#include "texts.h"

#include <cmath>

#include "foundation/objects.h"
#include "uikit/animation.h"
#include "uikit/label.h"
#include "values.h"

namespace sim {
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

// `origin` is where the layer's superlayer has its origin on the screen; `clip` is what may still be drawn.
void gather(const ui::Layer& layer, CGPoint origin, CGRect clip, double alpha, Json::Array& out) {
  if (layer.isHidden()) return;
  alpha *= ui::animation::presentedOpacity(layer);
  if (alpha <= 0) return;
  CGRect frame{{origin.x + layer.frame().origin.x, origin.y + layer.frame().origin.y}, layer.frame().size};
  if (auto* label = dynamic_cast<const ui::Label*>(layer.view())) {
    auto text = fnd::text(label->text());
    if (text && !text->empty() && !empty(intersection(frame, clip))) {
      Json entry = Json::Object{};
      entry.set("text", *text);
      entry.set("frame", rect(frame));
      entry.set("alpha", std::round(alpha * 1e6) / 1e6);
      out.push_back(std::move(entry));
    }
  }
  if (layer.masksToBounds()) clip = intersection(clip, frame);
  if (empty(clip)) return;
  for (const ui::Layer* sublayer : layer.drawingOrder()) gather(*sublayer, frame.origin, clip, alpha, out);
}

}  // namespace

Json screenTexts(const ui::Screen& screen) {
  Json::Array texts;
  for (ui::Window* window : screen.windows())
    gather(*window->layer(), CGPoint{0, 0}, screen.bounds(), 1.0, texts);
  return texts;
}

}  // namespace sim
