// Settings cells: the rows a list page makes for its specifiers.
//
// A cell shows the value its specifier's page reads for it (`readPreferenceValue:`: the stored value of the
// key, else the specifier's default) and, when the user changes it, hands the new value, with its type, to
// the page (`setPreferenceValue:specifier:`), which writes the domain and posts the specifier's notification
// when the value differs from the one shown. The kinds:
//
//   PSSwitchCell     a boolean, shown as a switch (UISwitch) at the right
//   PSSliderCell     a real number from the specifier's min to its max, shown as a slider (UISlider) to the
//                    right of the label, with the value after it when the specifier says showValue
//   PSEditTextCell   a string shown in a text field (UITextField) at the right; with format "hexColor",
//                    hexadecimal colour text (what colorFromHexString: reads), with a swatch of the colour
//   PSLinkListCell   one of the specifier's values, shown by its title; tapping it opens the page of choices
//   PSLinkCell, PSButtonCell   open a page, send an action; they hold no value
//   PSListItemCell   a choice on a page of choices, checked when it is the value stored
//
// A switch or slider the user moves (uikit/controls.h) tells its cell (`controlChanged:`), which stores the
// new value as above; a value that could not be stored is not shown. A tap on a switch cell's row turns its
// switch too (the page does it, preferences/controllers.h).
//
// `edit` is what a user's edit amounts to, given as text (a switch turned on or off: "true" or "false"; a
// slider moved to a number; text typed into a text cell), for hosts that drive the Settings app. Main thread
// only.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "preferences/specifiers.h"
#include "uikit/controls.h"
#include "uikit/table.h"

namespace ps {

class TableCell : public ui::TableViewCell {
 public:
  Ref<Specifier> specifier() const { return specifier_; }
  // Takes the specifier and shows its value.
  void setSpecifier(const Ref<Specifier>& specifier);
  // The value shown: what the page reads for the specifier; nil for cells that hold none.
  id value() const { return value_; }
  // Reads the value again and shows it.
  void refreshCellContentsWithSpecifier(const id& specifier);
  // The same when the value stored now is not the one shown (another cell, or another process, stored it).
  void refreshIfChanged();

  // Applies a user's edit given as text. The reason when this kind of cell cannot take that text or the
  // value was not stored.
  virtual base::Expected<> edit(std::string_view text);

  void layoutSubviews();

 protected:
  // Hands a new value to the page, as the control's change does, then shows what the page now reads.
  base::Expected<> commit(const id& value);
  virtual void show() {}
  virtual void layoutControls() {}
  std::string keyName() const;

  Ref<Specifier> specifier_;
  id value_;
};

class SwitchCell : public TableCell {
 public:
  SwitchCell();
  bool isOn() const;
  // The user turns the switch to `on`.
  base::Expected<> setOn(bool on);
  base::Expected<> edit(std::string_view text) override;
  const Ref<ui::Switch>& control() const { return switch_; }
  // The switch was turned by a touch.
  void controlChanged(const id& sender);

 protected:
  void layoutControls() override;

 private:
  Ref<ui::Switch> switch_;
  bool connected_ = false;
};

class SliderCell : public TableCell {
 public:
  SliderCell();
  // The slider's position: the value shown, or the minimum when it is not a number.
  double position() const;
  // The user moves the slider to `value` (within the specifier's range).
  base::Expected<> slide(double value);
  base::Expected<> edit(std::string_view text) override;
  const Ref<ui::Slider>& control() const { return slider_; }
  // The slider was moved by a touch.
  void controlChanged(const id& sender);

 protected:
  void show() override;
  void layoutControls() override;

 private:
  Ref<ui::Slider> slider_;
  bool connected_ = false;
  Ref<ui::Label> valueLabel_;
};

class EditTextCell : public TableCell {
 public:
  EditTextCell();
  // The text shown, or nothing when the value is not text.
  std::string text() const;
  // The user types `text` and ends editing.
  base::Expected<> commitText(const std::string& text);
  base::Expected<> edit(std::string_view text) override;
  const Ref<ui::TextField>& field() const { return field_; }

 protected:
  void show() override;
  void layoutControls() override;

 private:
  Ref<ui::TextField> field_;
  Ref<ui::View> swatch_;
};

class LinkListCell : public TableCell {
 protected:
  void show() override;
};

class LinkCell : public TableCell {};

class ButtonCell : public TableCell {
 protected:
  void layoutControls() override;
};

class ListItemCell : public TableCell {
 public:
  // Whether this choice is the value stored.
  bool isChecked() const { return accessoryType() == 3; }

 protected:
  void show() override;
};

// A new cell of the kind the specifier asks for, showing its value.
Ref<TableCell> makeCell(const Ref<Specifier>& specifier);

}  // namespace ps
