// Switches, sliders and text fields, and their messages.
#include "uikit/controls.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "base/never_destroyed.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "uikit/UIKit.h"
#include "uikit/shapes.h"
#include "uikit/touch.h"

namespace ui {
namespace {

using namespace shapes;

// Turns touches on switches and sliders into value changes and action messages, and draws each of
// them as one whole picture set on its layer. The touch methods of Control keep a tracking flag
// and hand the finger to beginTracking, continueTracking and endTracking, where a slider or switch
// changes its value. A new value only marks the view for layout; layoutSubviews then fetches the
// matching picture from a cache shared by all switches and sliders, drawing it on a miss. The
// registration at the end ties these methods to their messages.
constexpr cg::RGBA kGreen{0.3, 0.85, 0.39, 1};
constexpr cg::RGBA kBlue{0, 0.48, 1, 1};
constexpr cg::RGBA kRim{0.9, 0.9, 0.92, 1};
constexpr cg::RGBA kTrack{0.71, 0.71, 0.73, 1};
constexpr cg::RGBA kWhite{1, 1, 1, 1};
// Thumb diameter in points. Half of it is also how near the thumb's centre comes to either end of
// the slider.
constexpr double kThumb = 28;

// Calls can be nested to form a chain of fallbacks, as onColour does.
cg::RGBA colourOr(const id& colour, cg::RGBA otherwise) {
  auto c = objc::cast<Color>(colour);
  return c ? c->rgba() : otherwise;
}

// A knob or thumb: white with a soft shadow beneath it.
void knob(cg::Bitmap& b, double cx, double cy, double r) {
  // Painted from the back forwards: the wide faint disc, the tighter one, then the white on top.
  // For a radius of 14 the outer disc has radius 15.12 and sits 1.68 lower.
  fill(b, {0, 0, 0, 0.06}, circle(cx, cy + r * 0.12, r + r * 0.08));
  fill(b, {0, 0, 0, 0.1}, circle(cx, cy + r * 0.06, r));
  fill(b, kWhite, circle(cx, cy, r));
}

void showPicture(View& view, const id& image) {
  auto picture = objc::cast<Image>(image);
  view.layer()->setContents(picture ? picture->pixels() : nullptr);
}

// Pictures already drawn, by what they show: a list of many switches draws each look once.
using Look = std::tuple<int, double, double, double, double, double, double, double>;
// There is no lock here, so layout has to stay on one thread.
std::map<Look, id>& drawnLooks() {
  static base::NeverDestroyed<std::map<Look, id>> looks;
  return *looks;
}
id drawnLook(const Look& look, const std::function<id()>& draw) {
  auto& looks = drawnLooks();
  auto found = looks.find(look);
  if (found != looks.end()) return found->second;
  // Tested only on a miss and before inserting, so the map reaches 257 entries and the next new
  // look empties it entirely.
  if (looks.size() > 256) looks.clear();  // a bound, for hosts that draw many sizes
  return looks[look] = draw();
}

}  // namespace

// ---- Controls
// ------------------------------------------------------------------------------------------------

void sendAction(const id& receiver, objc::SEL action, const id& sender) {
  // A null receiver or action, or a receiver without such a method, ends here quietly. The
  // method's own type string then picks the call, because calling through the wrong prototype is
  // undefined; methods of any other shape are not called.
  const char* types = receiver && action ? objc::class_getMethodTypes(receiver->isa(), action) : nullptr;
  if (!types) return;
  std::string signature = objc::stripOffsets(types);
  if (signature == objc::methodEncoding<void, id>())
    objc::objc_msgSend<void, id>(receiver, action, sender);
  else if (signature == objc::methodEncoding<void>())
    objc::objc_msgSend<void>(receiver, action);
}

// Targets are held weakly, so a control does not keep its target alive. Nothing merges duplicates:
// the same target added twice is sent the action twice.
void Control::addTarget(const id& target, objc::SEL action, uint64_t events) {
  actions_.push_back({objc::Weak<objc::Object>(target), action, events});
}

void Control::sendActions(uint64_t events) {
  std::vector<Action> actions = actions_;  // an action may add targets
  // The events form a bit mask, and one shared bit is enough. A target that has gone locks to
  // null, which sendAction ignores.
  for (const Action& a : actions)
    if (a.events & events) sendAction(a.target.lock(), a.action, id(this));
}

namespace {}  // namespace

void Control::touchesBegan(const id& touches, const id&) {
  Ref<Touch> touch = firstTouch(touches);
  // When beginTracking refuses, the flag stays false and the later moves and the end of this touch
  // do nothing.
  tracking_ = touch && beginTracking(*touch);
}
void Control::touchesMoved(const id& touches, const id&) {
  if (Ref<Touch> touch = firstTouch(touches); touch && tracking_) continueTracking(*touch);
}
void Control::touchesEnded(const id& touches, const id&) {
  Ref<Touch> touch = firstTouch(touches);
  // The flag is cleared before any action runs, so an action that calls back in finds the control
  // no longer tracking.
  if (!touch || !std::exchange(tracking_, false)) return;
  Ref<Control> keep(this);  // an action may take the control out of the tree
  endTracking(*touch, pointInside(touch->locationInView(id(this)), nullptr));
  // Asked afresh, since the actions sent by endTracking may have moved or resized the control.
  // Value-changed actions therefore go out before touch-up-inside.
  if (pointInside(touch->locationInView(id(this)), nullptr)) sendActions(UIControlEventTouchUpInside);
}
// Sends no actions and skips endTracking: a switch keeps its state, and a slider stays where it
// was dragged to.
void Control::touchesCancelled(const id&, const id&) {
  tracking_ = false;
}

// ---- Switches
// ------------------------------------------------------------------------------------------------

Switch::Switch() {
  View::setFrame(CGRectMake(0, 0, 51, 31));
}

// Sends no action; only a finished touch does, so a target may call this without being called
// back.
void Switch::setOn(bool on) {
  on_ = on;
  setNeedsLayout();
}

void Switch::setOnTintColor(const id& colour) {
  onTint_ = colour;
  setNeedsLayout();
}

void Switch::endTracking(const Touch&, bool inside) {
  if (!inside) return;
  // Flipped before the actions go out, so targets read the new state.
  setOn(!on_);
  sendActions(UIControlEventValueChanged);
}

cg::RGBA Switch::onColour() const {
  return colourOr(onTint_, colourOr(tintColor(), kGreen));
}

void Switch::layoutSubviews() {
  View::layoutSubviews();
  CGSize size = bounds().size;
  if (size.width <= 0 || size.height <= 0) return;
  bool on = on_;
  cg::RGBA colour = onColour();
  double scale = Screen::main()->scale();
  Look look{on ? 1 : 0, colour.r, colour.g, colour.b, colour.a, size.width, size.height, scale};
  showPicture(*this, drawnLook(look, [&] {
    return picture(size, scale, [&](cg::Bitmap& b, double s) {
      double w = size.width * s, h = size.height * s, r = h / 2;
      if (on) {
        fill(b, colour, roundedRect(0, 0, w, h, r));
      } else {
        // The off state is a grey ring 1.5 points wide around white, 3 pixels at scale 2. The
        // inner radius shrinks by the same amount to keep the ring even round the ends.
        fill(b, kRim, roundedRect(0, 0, w, h, r));
        erase(b, roundedRect(1.5 * s, 1.5 * s, w - 3 * s, h - 3 * s, r - 1.5 * s));
        fill(b, kWhite, roundedRect(1.5 * s, 1.5 * s, w - 3 * s, h - 3 * s, r - 1.5 * s));
      }
      // Leaves a 2-point gap around the knob. At 51 × 31 points and scale 1 its radius is 13.5,
      // centred at x 15.5 when off and 35.5 when on.
      double knobR = r - 2 * s;
      knob(b, on ? w - r : r, r, knobR);
    });
  }));
}

// ---- Sliders
// -------------------------------------------------------------------------------------------------

Slider::Slider() {
  View::setFrame(CGRectMake(0, 0, 100, 31));
}

void Slider::setValue(double value) {
  // std::clamp needs its low bound no higher than its high one, hence the inner max: with minimum
  // 5 and maximum 1 the value becomes 5. Infinities and NaN become the minimum.
  value_ = std::isfinite(value) ? std::clamp(value, minimum_, std::max(minimum_, maximum_)) : minimum_;
  setNeedsLayout();
}
void Slider::setMinimumValue(double value) {
  minimum_ = value;
  // Clamps the current value again. Widening a range does not bring back a value clamped earlier,
  // so set the limits before the value.
  setValue(value_);
}
void Slider::setMaximumValue(double value) {
  maximum_ = value;
  setValue(value_);
}
void Slider::setMinimumTrackTintColor(const id& colour) {
  minimumTint_ = colour;
  setNeedsLayout();
}

// The centre runs from 14 to width minus 14: at width 100 and half the range, 14 + 72 × 0.5 = 50.
// An empty or reversed range puts the thumb at the left end.
double Slider::thumbCentre() const {
  double width = bounds().size.width;
  double fraction = maximum_ > minimum_ ? (value_ - minimum_) / (maximum_ - minimum_) : 0;
  return kThumb / 2 + std::max(0.0, width - kThumb) * fraction;
}

bool Slider::beginTracking(const Touch& touch) {
  double x = touch.locationInView(id(this)).x;
  // Only a touch within 22 points of the thumb's centre, measured sideways, takes hold; a tap
  // elsewhere on the track does nothing.
  if (std::abs(x - thumbCentre()) > kThumb / 2 + 8) return false;
  heldAt_ = x;
  heldValue_ = value_;
  return true;
}

void Slider::continueTracking(const Touch& touch) {
  double track = std::max(1.0, bounds().size.width - kThumb);
  // Measured from where the drag began, so the thumb does not jump to the finger. At width 100 and
  // range 0 to 1, 18 points to the right add 18 / 72 = 0.25. A finger that overshot an end must
  // come back before the thumb moves.
  double moved = (touch.locationInView(id(this)).x - heldAt_) / track * (maximum_ - minimum_);
  double before = value_;
  setValue(heldValue_ + moved);
  // Dragging on beyond an end leaves the clamped value unchanged and sends nothing.
  if (value_ != before) sendActions(UIControlEventValueChanged);
}

void Slider::layoutSubviews() {
  View::layoutSubviews();
  CGSize size = bounds().size;
  if (size.width <= 0 || size.height <= 0) return;
  double centre = thumbCentre();
  cg::RGBA low = colourOr(minimumTint_, colourOr(tintColor(), kBlue));
  double scale = Screen::main()->scale();
  // Values whose thumb rounds to the same pixel share a picture. Adding 2 keeps sliders clear of
  // the 0 and 1 that switches use in the shared cache.
  Look look{2 + int(std::lround(centre * scale)), low.r, low.g, low.b, low.a, size.width, size.height, scale};
  showPicture(*this, drawnLook(look, [&] {
    return picture(size, scale, [&](cg::Bitmap& b, double s) {
      double mid = size.height / 2 * s, x = centre * s;
      // The full track first, then the coloured part up to the thumb's centre, then the thumb,
      // which hides the join.
      fill(b, kTrack, roundedRect(1 * s, mid - 1 * s, size.width * s - 2 * s, 2 * s, 1 * s));
      fill(b, low, roundedRect(1 * s, mid - 1 * s, std::max(0.0, x - 1 * s), 2 * s, 1 * s));
      knob(b, x, mid, kThumb / 2 * s);
    });
  }));
}

// ---- Text fields
// ---------------------------------------------------------------------------------------------

TextField::TextField() : label_(objc::make<Label>()) {
  addSubview(label_);
}

void TextField::layoutSubviews() {
  View::layoutSubviews();
  label_->setFrame(bounds());
}

// ---- Messages
// ------------------------------------------------------------------------------------------------

namespace {

using objc::as;

// The animated flag is ignored: the switch changes at once.
void setOnAnimated(id self, objc::SEL, bool on, bool) {
  as<Switch>(self)->setOn(on);
}

void addTargetMessage(id self, objc::SEL, id target, objc::SEL action, uint64_t events) {
  as<Control>(self)->addTarget(target, action, events);
}

}  // namespace

void registerControlClasses() {
  using objc::ClassBuilder;
  // Built first because UISwitch and UISlider name it as their superclass and take its target and
  // touch messages from it. UITextField sits directly under UIView and gets none of them.
  ClassBuilder<Control> control("UIControl", UIView);
  control.imp(msg::addTarget_action_forControlEvents, &addTargetMessage)
      .method<&Control::sendActions>(msg::sendActionsForControlEvents)
      .method<&Control::touchesBegan>(msg::touchesBegan_withEvent)
      .method<&Control::touchesMoved>(msg::touchesMoved_withEvent)
      .method<&Control::touchesEnded>(msg::touchesEnded_withEvent)
      .method<&Control::touchesCancelled>(msg::touchesCancelled_withEvent);
  ClassBuilder<Switch>("UISwitch", control)
      .method<&Switch::isOn>(msg::isOn)
      .method<&Switch::setOn>(msg::setOn)
      .imp(msg::setOn_animated, &setOnAnimated)
      .method<&Switch::onTintColor>(msg::onTintColor)
      .method<&Switch::setOnTintColor>(msg::setOnTintColor)
      .method<&Switch::layoutSubviews>(msg::layoutSubviews);
  ClassBuilder<Slider>("UISlider", control)
      .method<&Slider::value>(msg::value)
      .method<&Slider::setValue>(msg::setValue)
      .method<&Slider::minimumValue>(msg::minimumValue)
      .method<&Slider::setMinimumValue>(msg::setMinimumValue)
      .method<&Slider::maximumValue>(msg::maximumValue)
      .method<&Slider::setMaximumValue>(msg::setMaximumValue)
      .method<&Slider::minimumTrackTintColor>(msg::minimumTrackTintColor)
      .method<&Slider::setMinimumTrackTintColor>(msg::setMinimumTrackTintColor)
      .method<&Slider::layoutSubviews>(msg::layoutSubviews);
  ClassBuilder<TextField>("UITextField", UIView)
      .method<&TextField::text>(msg::text)
      .method<&TextField::setText>(msg::setText)
      .method<&TextField::textColor>(msg::textColor)
      .method<&TextField::setTextColor>(msg::setTextColor)
      .method<&TextField::textAlignment>(msg::textAlignment)
      .method<&TextField::setTextAlignment>(msg::setTextAlignment)
      .method<&TextField::layoutSubviews>(msg::layoutSubviews);
}

}  // namespace ui
