// Touches: which view a finger lands on, and how its touch reaches that view.
//
// Hit-testing is the platform's: the screen's windows, front to back, each get `hitTest:withEvent:` with the
// point in the window's own coordinates, and the first view answered takes the touch. A view answers nil
// when it is hidden, has user interaction off or an alpha below 0.01 (as set, not as an animation shows it
// on the way), or when `pointInside:withEvent:` (its bounds) says the point is outside it; otherwise it asks
// its subviews, front to back (the reverse of drawing order: z position, then the order of adding), with the
// point in each one's coordinates, and answers the first view one of them answers, else itself. Both are
// messages, so a replacement installed at load takes effect. Labels and image views have user interaction
// off, as on the platform: a touch on a cell's text or icon lands on the cell.
//
// Delivery: the device has one finger. `down` hit-tests and sends `touchesBegan:withEvent:` to the view hit,
// `move` sends `touchesMoved:withEvent:` and `up` `touchesEnded:withEvent:`, each with an array of the one
// touch (UITouch: its location in any view, the location before the last move, the main queue's time of
// both). UIView's own implementations pass the touch to the superview, as the responder chain does, so a
// view that does not handle touches leaves them to the one it lies in. A scroll view takes over a touch that
// began on a view inside it once the finger has moved 10 points, unless that view keeps drags (a slider
// whose thumb is held, View::keepsDrags): the view is sent `touchesCancelled:withEvent:` and the scroll view
// is sent the touch from where it began.
//
// Main thread only, like the views.
#pragma once

#include <functional>

#include "cg/CGGeometry.h"
#include "objc/object.h"
#include "uikit/views.h"

namespace ui {

class Touch : public objc::Object {
 public:
  // Where the finger is and was before its last move, in screen points; when, on the main queue's clock.
  CGPoint location() const { return location_; }
  CGPoint previousLocation() const { return previous_; }
  double timestamp() const { return time_; }
  double previousTimestamp() const { return previousTime_; }
  // The location in `view`'s coordinates (the screen's for null).
  CGPoint locationInView(const id& view) const;
  CGPoint previousLocationInView(const id& view) const;
  // The finger's speed along each axis in points a second over its last move; zero once it has stayed
  // still for more than two frames.
  CGPoint velocity() const;
  // The view the touch began on.
  Ref<View> view() const { return view_; }

 private:
  friend struct Finger;
  CGPoint location_{}, previous_{};
  double time_ = 0, previousTime_ = 0;
  Ref<View> view_;
};

// The touch of the touches a message brings (the first), or null.
Ref<Touch> firstTouch(const id& touches);

// The point `screen` (screen points) in `view`'s coordinates: less the origins of its frame and of every
// superview's frame, up to its window's.
CGPoint convertFromScreen(const View& view, CGPoint screen);

namespace touches {

// The view a touch at `point` lands on among the screen's windows at `lowestLevel` and above, or null.
Ref<View> hitTest(const Screen& screen, CGPoint point, double lowestLevel = -1e300);

// The finger. `down` is false (and nothing is sent) when no view takes the touch or a finger is down
// already; `move` and `up` do nothing without a finger down.
[[nodiscard]] bool down(CGPoint point, double lowestLevel = -1e300);
void move(CGPoint point);
void up();
bool isDown();
// The finger moved to `to` over `seconds`: one move each 1/60 s of the main queue's clock, which is advanced
// between them (at least one move; none of the clock for 0).
void moveOver(CGPoint to, double seconds);
// The frames a second of gestures and of what follows them (scrolling, the lock screen's slide).
inline constexpr int kFramesPerSecond = 60;

}  // namespace touches

}  // namespace ui
