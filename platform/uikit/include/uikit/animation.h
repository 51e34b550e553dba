// View animations on the main queue's clock.
//
// `animate` runs the change closure at once, inside the call; every opacity the closure sets is animated from
// the value shown at that moment to the new one over the duration, after the delay, with an ease-in-out curve
// (the platform's default timing). The model value (Layer::opacity) is the new one from the start; rendering
// asks `presentedOpacity` for the value on the way. The completion runs later on the main queue: with true at
// the end of the duration, or with false when the animation was cut short. An animation is cut short when
//   - another animation sets the same layer's opacity before it has ended (the newer one takes over), or
//   - the host cuts every running animation short (`cutAll`, the simulator's "cut-animations").
// A plain change outside an animation block changes the model value and leaves a running animation alone. A
// negative or not-a-number duration or delay counts as 0; one that ends too far off to count (about 285 years
// or more, infinity included) never ends: it shows its starting value until it is cut short.
// Main thread only, checked at each call in debug and sanitizer builds.
#pragma once

#include <cstdint>
#include <functional>

namespace ui {
class Layer;
}

namespace ui::animation {

void animate(double duration, double delay, uint64_t options, const std::function<void()>& changes,
             std::function<void(bool)> completion);

// The opacity the layer shows now.
double presentedOpacity(const Layer& layer);

// The platform's timing curves: the progress shown at the fraction `t` (0 to 1) of an animation's time, for
// the cubic Bezier from (0, 0) through (x1, y1), (x2, y2) to (1, 1).
double cubicBezierTiming(double x1, double y1, double x2, double y2, double t);
inline double easeInOut(double t) {
  return cubicBezierTiming(0.42, 0, 0.58, 1, t);
}
inline double easeOut(double t) {
  return cubicBezierTiming(0, 0, 0.58, 1, t);
}

// Cuts every running animation short: layers show their model values and completions are queued with false.
void cutAll();

}  // namespace ui::animation
