// Controls: switches, sliders and text fields, drawn as the platform draws them.
//
// A switch is 51 × 31 points: on, a pill in its on-tint colour (else the tint colour it inherits, else the
// platform's green) with the white knob at the right; off, a white pill with a light grey rim and the knob
// at the left. A slider draws a 2-point track across its bounds, the part below the value in its minimum
// track tint (else the inherited tint, else the platform's blue) and the rest in light grey, and a white
// 28-point thumb with a soft shadow at the value. A text field shows its text in one line through a label
// of its own, so the text is drawn, measured and listed like any label's. Their looks are pictures of the
// layer, made at layout for the screen's scale.
//
// Switches and sliders are controls: a control takes the touches that land on it (it passes none to its
// superview) and sends its action, through the runtime, to every target added for the events that happen:
// [target action:control], or [target action]. A switch turns at the end of a tap on it, a slider's thumb
// follows a finger that took hold of it (within 8 points of the thumb), each sending "value changed"; what
// the change means is the owner's business (a settings cell hands it to its page). The setters only change
// what is shown and send nothing. Main thread only, like the views.
#pragma once

#include <vector>

#include "objc/object.h"
#include "objc/runtime.h"
#include "uikit/label.h"
#include "uikit/views.h"

namespace ui {

// [receiver action:sender], or [receiver action], whichever the receiver's method takes; nothing for a
// receiver that answers neither.
void sendAction(const id& receiver, objc::SEL action, const id& sender);

class Touch;

class Control : public View {
 public:
  void addTarget(const id& target, objc::SEL action, uint64_t events);
  void sendActions(uint64_t events);
  bool isTracking() const { return tracking_; }

  void touchesBegan(const id& touches, const id& event);
  void touchesMoved(const id& touches, const id& event);
  void touchesEnded(const id& touches, const id& event);
  void touchesCancelled(const id& touches, const id& event);

 protected:
  // What a touch does to the control: whether it takes hold of it, as it moves, and as it ends inside the
  // control's bounds or not.
  virtual bool beginTracking(const Touch&) { return true; }
  virtual void continueTracking(const Touch&) {}
  virtual void endTracking(const Touch&, bool inside) { (void)inside; }

 private:
  struct Action {
    objc::Weak<objc::Object> target;
    objc::SEL action;
    uint64_t events;
  };
  std::vector<Action> actions_;
  bool tracking_ = false;
};

class Switch : public Control {
 public:
  Switch();
  bool isOn() const { return on_; }
  void setOn(bool on);
  id onTintColor() const { return onTint_; }
  void setOnTintColor(const id& colour);
  // The colour an on switch shows now.
  cg::RGBA onColour() const;
  void layoutSubviews();

 protected:
  void endTracking(const Touch& touch, bool inside) override;

 private:
  bool on_ = false;
  id onTint_;
};

class Slider : public Control {
 public:
  Slider();
  double value() const { return value_; }
  void setValue(double value);
  double minimumValue() const { return minimum_; }
  void setMinimumValue(double value);
  double maximumValue() const { return maximum_; }
  void setMaximumValue(double value);
  id minimumTrackTintColor() const { return minimumTint_; }
  void setMinimumTrackTintColor(const id& colour);
  // Where the thumb's centre lies, in the slider's points.
  double thumbCentre() const;
  void layoutSubviews();
  bool keepsDrags() const override { return isTracking(); }

 protected:
  bool beginTracking(const Touch& touch) override;
  void continueTracking(const Touch& touch) override;

 private:
  double value_ = 0, minimum_ = 0, maximum_ = 1;
  double heldAt_ = 0, heldValue_ = 0;  // where the finger took the thumb, and the value then
  id minimumTint_;
};

class TextField : public View {
 public:
  TextField();
  id text() const { return label_->text(); }
  void setText(const id& text) { label_->setText(text); }
  id textColor() const { return label_->textColor(); }
  void setTextColor(const id& colour) { label_->setTextColor(colour); }
  int64_t textAlignment() const { return label_->textAlignment(); }
  void setTextAlignment(int64_t alignment) { label_->setTextAlignment(alignment); }
  Ref<Font> font() const { return label_->font(); }
  void setFont(const Ref<Font>& font) { label_->setFont(font); }
  const Ref<Label>& label() const { return label_; }
  void layoutSubviews();

 private:
  Ref<Label> label_;
};

}  // namespace ui
