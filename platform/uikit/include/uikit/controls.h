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
// What a user's touch does is the owner's business (a settings cell hands the change to its page); the
// setters here only change what is shown. Main thread only, like the views.
#pragma once

#include "objc/object.h"
#include "uikit/label.h"
#include "uikit/views.h"

namespace ui {

class Switch : public View {
 public:
  Switch();
  bool isOn() const { return on_; }
  void setOn(bool on);
  id onTintColor() const { return onTint_; }
  void setOnTintColor(const id& colour);
  // The colour an on switch shows now.
  cg::RGBA onColour() const;
  void layoutSubviews();

 private:
  bool on_ = false;
  id onTint_;
};

class Slider : public View {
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

 private:
  double value_ = 0, minimum_ = 0, maximum_ = 1;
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
