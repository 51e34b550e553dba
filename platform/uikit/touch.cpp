// Hit-testing, the touch, and the one finger's delivery.
#include "uikit/touch.h"

#include <cmath>
#include <optional>

#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "uikit/UIKit.h"
#include "uikit/table.h"

namespace ui {

namespace {

// How far a finger moves before the scroll view it is in takes its touch.
constexpr double kDragSlop = 10;

// Views of alpha below this are left out of hit-testing, as on the platform.
constexpr double kLeastTouchableAlpha = 0.01;

}  // namespace

// Null when `touches` is not an array, is empty, or its first item is not a Touch, so callers need
// only test the result.
Ref<Touch> firstTouch(const id& touches) {
  auto list = objc::cast<fnd::Array>(touches);
  return list && !list->items().empty() ? objc::cast<Touch>(list->items().front()) : nullptr;
}

// Takes off the frame origin of the view and of each ancestor up to the root. With a root at (0,
// 20) and a view at (10, 30) inside it, the screen point (15, 60) becomes (5, 10).
CGPoint convertFromScreen(const View& view, CGPoint point) {
  for (const View* v = &view; v; v = v->superview()) {
    point.x -= v->frame().origin.x;
    point.y -= v->frame().origin.y;
  }
  return point;
}

// ---- UIView's side
// -------------------------------------------------------------------------------------------

id View::hitTest(CGPoint point, const id& event) {
  // Refusing here drops the whole subtree, since subviews are only asked further down.
  if (isHidden() || !userInteractionEnabled_ || alpha() < kLeastTouchableAlpha) return nullptr;
  id self(this);
  // Sent as a message so that a replaced pointInside counts. A point outside this view finds none
  // of its subviews either, even one that sticks out past its edge.
  if (!msg::pointInside_withEvent(self, point, event)) return nullptr;
  // Strong references, because the messages sent in the loop can run replaced code that changes
  // the tree.
  std::vector<Ref<View>> subs;
  for (View* sub : subviews()) subs.emplace_back(sub);
  // subviews() lists back to front, so walking it in reverse lets the front-most view under the
  // point win.
  for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
    CGPoint inner{point.x - (*it)->frame().origin.x, point.y - (*it)->frame().origin.y};
    if (id hit = msg::hitTest_withEvent(id(*it), inner, event)) return hit;
  }
  return self;
}

// The far edges are excluded: a view 100 wide takes x = 0 and 99.9 but not 100, so two views side
// by side never both claim the edge they share.
bool View::pointInside(CGPoint point, const id&) const {
  CGSize size = bounds().size;
  return point.x >= 0 && point.y >= 0 && point.x < size.width && point.y < size.height;
}

// The default for the four touch handlers is to send the same message to the superview, so a touch
// climbs until it meets a class that handles it.
void View::touchesBegan(const id& touches, const id& event) {
  msg::touchesBegan_withEvent(id(superview_), touches, event);
}
void View::touchesMoved(const id& touches, const id& event) {
  msg::touchesMoved_withEvent(id(superview_), touches, event);
}
void View::touchesEnded(const id& touches, const id& event) {
  msg::touchesEnded_withEvent(id(superview_), touches, event);
}
void View::touchesCancelled(const id& touches, const id& event) {
  msg::touchesCancelled_withEvent(id(superview_), touches, event);
}

// ---- The touch
// -----------------------------------------------------------------------------------------------

CGPoint Touch::locationInView(const id& view) const {
  auto v = objc::cast<View>(view);
  return v ? convertFromScreen(*v, location_) : location_;
}

CGPoint Touch::previousLocationInView(const id& view) const {
  auto v = objc::cast<View>(view);
  return v ? convertFromScreen(*v, previous_) : previous_;
}

// Points per second between the last two places: 12 points in 0.02 s gives 600. It is zero before
// the first move, when both times are equal, and once the last move is more than two frames old,
// so a finger that rested before lifting has no speed.
CGPoint Touch::velocity() const {
  double dt = time_ - previousTime_;
  if (dt <= 0 || dispatch::main::now() - time_ > 2.0 / touches::kFramesPerSecond) return CGPoint{0, 0};
  return CGPoint{(location_.x - previous_.x) / dt, (location_.y - previous_.y) / dt};
}

// ---- The finger
// ----------------------------------------------------------------------------------------------

struct Finger {
  Ref<Touch> touch;
  Ref<View> target;  // the view the touch is delivered to now
  CGPoint start{};
  bool handedOver = false;

  // Sends one touch message to the current target, with the touch as the only item of an array and
  // a null event.
  template <class M>
  void deliver(const M& message) const {
    message(id(target), objc::make<fnd::Array>(std::vector<id>{id(touch)}), nullptr);
  }
  static Finger on(const Ref<View>& hit, CGPoint point) {
    Finger f;
    f.touch = objc::make<Touch>();
    // Both places and both times start equal, which is what makes velocity() zero until a move
    // arrives.
    f.touch->location_ = f.touch->previous_ = point;
    f.touch->time_ = f.touch->previousTime_ = dispatch::main::now();
    f.touch->view_ = hit;
    f.target = hit;
    f.start = point;
    return f;
  }
  void place(CGPoint point) {
    // The old place and time must be saved before they are overwritten.
    touch->previous_ = touch->location_;
    touch->previousTime_ = touch->time_;
    touch->location_ = point;
    touch->time_ = dispatch::main::now();
  }
  // The scroll view the target lies in takes the touch, from where it began.
  void handOver() {
    // Set before the search, so that a touch with no scroll view around it is not searched for
    // again at each move.
    handedOver = true;
    ScrollView* scroll = nullptr;
    // Starts above the target and stops at the nearest enclosing scroll view.
    for (View* v = target->superview(); v && !scroll; v = v->superview())
      scroll = dynamic_cast<ScrollView*>(v);
    if (!scroll) return;
    // Must go out before `target` changes, since deliver() sends to whatever `target` is at that
    // moment.
    deliver(msg::touchesCancelled_withEvent);
    target = Ref<View>(scroll);
    // The scroll view's Began shows the touch where it first went down, then the real places are
    // put back for the Moved that move() sends next. With a start at y = 100 and the finger now at
    // 112, it sees 100 and then 112, so the slop is not lost.
    const CGPoint location = touch->location_, previous = touch->previous_;
    touch->location_ = touch->previous_ = start;
    deliver(msg::touchesBegan_withEvent);
    touch->location_ = location;
    touch->previous_ = previous;
  }
};

namespace {

std::optional<Finger>& finger() {
  static std::optional<Finger> current;
  return current;
}

}  // namespace

namespace touches {

Ref<View> hitTest(const Screen& screen, CGPoint point, double lowestLevel) {
  VITREO_ASSERT_MAIN_THREAD();
  std::vector<Ref<Window>> windows;
  for (Window* w : screen.windows())
    if (w->windowLevel() >= lowestLevel) windows.emplace_back(w);
  // The screen lists windows from the lowest level up, so the reverse order asks the top one
  // first. A window that yields no view lets the next one try.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    CGPoint inner{point.x - (*it)->frame().origin.x, point.y - (*it)->frame().origin.y};
    if (auto hit = objc::cast<View>(msg::hitTest_withEvent(id(*it), inner, nullptr))) return hit;
  }
  return nullptr;
}

// True when a touch began. A second finger, or a point with no view under it, is turned away with
// false.
bool down(CGPoint point, double lowestLevel) {
  if (finger()) return false;
  Ref<View> hit = hitTest(*Screen::main(), point, lowestLevel);
  if (!hit) return false;
  // Stored before Began is delivered, so code run by that message already finds isDown() true.
  finger() = Finger::on(hit, point);
  finger()->deliver(msg::touchesBegan_withEvent);
  return true;
}

void move(CGPoint point) {
  if (!finger()) return;
  Finger& f = *finger();
  f.place(point);
  // A move from (50, 100) to (56, 108) covers exactly 10 points and hands over. Targets that keep
  // their drags, or are scroll views themselves, hold on to the touch.
  if (!f.handedOver && !f.target->keepsDrags() && !dynamic_cast<ScrollView*>(f.target.get()) &&
      std::hypot(point.x - f.start.x, point.y - f.start.y) >= kDragSlop)
    f.handOver();
  f.deliver(msg::touchesMoved_withEvent);
}

void up() {
  if (!finger()) return;
  // Taken out and cleared before Ended is delivered, so a handler finds no finger down and may
  // start a new touch.
  Finger f = std::move(*finger());
  finger().reset();
  f.deliver(msg::touchesEnded_withEvent);
}

bool isDown() {
  return finger().has_value();
}

void moveOver(CGPoint to, double seconds) {
  if (!finger()) return;
  const CGPoint from = finger()->touch->location();
  // The time is rounded to whole frames, with at least one step. With `seconds` at zero or less,
  // there is a single jump and the clock is not advanced.
  const int steps = seconds > 0 ? std::max(1, int(std::lround(seconds * kFramesPerSecond))) : 1;
  // The finger is tested again at each step, because a handler run along the way may have ended
  // the touch.
  for (int i = 1; i <= steps && finger(); ++i) {
    // The clock moves before the finger does, so place() stamps each step with a later time and
    // velocity() has an interval to divide by.
    if (seconds > 0) dispatch::main::advance(seconds / steps);
    double t = double(i) / steps;
    move(CGPoint{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
  }
}

}  // namespace touches

// ---- Messages
// ------------------------------------------------------------------------------------------------

namespace {

CGPoint touchLocationInView(id self, objc::SEL, id view) {
  return objc::as<Touch>(self)->locationInView(view);
}

}  // namespace

void registerTouchClasses() {
  using objc::ClassBuilder;
  ClassBuilder<Touch>("UITouch", objc::NSObjectClass())
      .imp(msg::locationInView, &touchLocationInView)
      .method<&Touch::timestamp>(msg::timestamp);
  // Adds the touch messages to the same UIView class that registerViewClasses() fills. hitTest()
  // and deliver() go through these messages, so replaced versions are reached.
  ClassBuilder<View>("UIView", objc::NSObjectClass())
      .method<&View::hitTest>(msg::hitTest_withEvent)
      .method<&View::pointInside>(msg::pointInside_withEvent)
      .method<&View::touchesBegan>(msg::touchesBegan_withEvent)
      .method<&View::touchesMoved>(msg::touchesMoved_withEvent)
      .method<&View::touchesEnded>(msg::touchesEnded_withEvent)
      .method<&View::touchesCancelled>(msg::touchesCancelled_withEvent);
}

}  // namespace ui
