// Settings cells: showing a specifier's value and handing a user's change to the page.
#include "preferences/cells.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/numbers.h"
#include "objc/define.h"
#include "preferences/Preferences.h"

namespace ps {
namespace {

id colourOf(cg::RGBA rgba) {
  return objc::make<ui::Color>(rgba);
}

// Words for a value inside an error message. Booleans are tested before numbers because both
// arrive as fnd::Number; otherwise false would read as 0. Other numbers print with the stream's
// six significant digits, so 0.1234567 reads as 0.123457.
std::string describe(const id& value) {
  if (auto s = fnd::text(value)) return "\"" + *s + "\"";
  if (auto n = objc::cast<fnd::Number>(value)) {
    if (n->isBool()) return n->boolValue() ? "true" : "false";
    std::ostringstream text;
    text << n->doubleValue();
    return text.str();
  }
  return value ? "a value" : "nothing";
}

// What a cell's control sends it when a touch changes it.
inline constexpr objc::Message<"controlChanged:", void(id)> controlChanged;

}  // namespace

// ---- Every cell
// ----------------------------------------------------------------------------------------------

void TableCell::setSpecifier(const Ref<Specifier>& specifier) {
  // Stored before the refresh, which reads specifier_ and ignores its argument.
  specifier_ = specifier;
  textLabel()->setText(specifier ? specifier->name() : nullptr);
  refreshCellContentsWithSpecifier(specifier);
}

// The value is asked of the specifier's target by message, so a page with its own
// readPreferenceValue decides what the cell shows. show() fills in the contents, and the layout
// requested here later runs layoutControls(), where some cells bring their control up to date.
void TableCell::refreshCellContentsWithSpecifier(const id&) {
  value_ = specifier_ ? msg::readPreferenceValue(specifier_->target(), id(specifier_)) : nullptr;
  show();
  setNeedsLayout();
}

void TableCell::refreshIfChanged() {
  if (!specifier_) return;
  if (!sameValue(msg::readPreferenceValue(specifier_->target(), id(specifier_)), value_))
    refreshCellContentsWithSpecifier(specifier_);
}

base::Expected<> TableCell::edit(std::string_view) {
  return base::unexpected("the cell for " + keyName() + " holds no value to edit");
}

std::string TableCell::keyName() const {
  auto key = specifier_ ? specifier_->key() : std::nullopt;
  return key ? "\"" + *key + "\"" : "this cell";
}

base::Expected<> TableCell::commit(const id& value) {
  id page = specifier_ ? specifier_->target() : nullptr;
  if (!page) return base::unexpected("the cell for " + keyName() + " has no page to store its value");
  msg::setPreferenceValue_specifier(page, value, id(specifier_));
  refreshCellContentsWithSpecifier(specifier_);
  if (!sameValue(value_, value))
    return base::unexpected(describe(value) + " could not be stored for " + keyName() + " in domain \"" +
                            specifier_->domain().value_or("") + "\"");
  return {};
}

// The table cell's own layout runs first, so the positions and colours layoutControls() sets have
// the last word.
void TableCell::layoutSubviews() {
  ui::TableViewCell::layoutSubviews();
  layoutControls();
}

// ---- Switches
// ------------------------------------------------------------------------------------------------

SwitchCell::SwitchCell() : switch_(objc::make<ui::Switch>()) {
  addSubview(switch_);
}

// A missing value, or one that is not a number, counts as off: a stored text "true" shows an off
// switch.
bool SwitchCell::isOn() const {
  auto n = objc::cast<fnd::Number>(value_);
  return n && n->boolValue();
}

base::Expected<> SwitchCell::setOn(bool on) {
  return commit(fnd::number(on));
}

base::Expected<> SwitchCell::edit(std::string_view text) {
  if (text == "true") return setOn(true);
  if (text == "false") return setOn(false);
  return base::unexpected("the switch for " + keyName() + " takes true or false, not \"" + std::string(text) +
                          "\"");
}

void SwitchCell::controlChanged(const id&) {
  if (!setOn(switch_->isOn())) switch_->setOn(isOn());
}

// The switch takes its on colour from the tint of the table the cell is in.
void SwitchCell::layoutControls() {
  if (!std::exchange(connected_, true))
    switch_->addTarget(id(this), ps::controlChanged.sel(), UIControlEventValueChanged);
  CGSize size = bounds().size;
  switch_->setOn(isOn());
  msg::setFrame(id(switch_), CGRectMake(size.width - 16 - 51, (size.height - 31) / 2, 51, 31));
}

// ---- Sliders
// -------------------------------------------------------------------------------------------------

SliderCell::SliderCell() : slider_(objc::make<ui::Slider>()), valueLabel_(objc::make<ui::Label>()) {
  valueLabel_->setTextAlignment(2);
  valueLabel_->setTextColor(colourOf({0.56, 0.56, 0.58, 1}));
  addSubview(slider_);
  addSubview(valueLabel_);
}

// Where the slider stands, which can differ from the stored value: with a range of 0 to 100, a
// stored 150 gives 100, and a missing or non-finite value gives the minimum. value_ itself is left
// as read. std::clamp requires that the minimum not exceed the maximum.
double SliderCell::position() const {
  auto n = objc::cast<fnd::Number>(value_);
  double low = specifier_ ? specifier_->minimum() : 0, high = specifier_ ? specifier_->maximum() : 1;
  if (!n || !std::isfinite(n->doubleValue())) return low;
  return std::clamp(n->doubleValue(), low, high);
}

base::Expected<> SliderCell::slide(double value) {
  double low = specifier_ ? specifier_->minimum() : 0, high = specifier_ ? specifier_->maximum() : 1;
  if (!std::isfinite(value) || value < low || value > high) {
    std::ostringstream text;
    text << "the slider for " << keyName() << " goes from " << low << " to " << high;
    return base::unexpected(text.str());
  }
  return commit(fnd::number(value));
}

base::Expected<> SliderCell::edit(std::string_view text) {
  auto value = base::finiteNumber(text);
  if (!value)
    return base::unexpected("the slider for " + keyName() + " takes a number, not \"" + std::string(text) +
                            "\"");
  return slide(*value);
}

// Leaving the label's text nil does more than hide the number: layoutControls() tests it to decide
// how much room the slider gets. A position of 0.5 shows as 0.50.
void SliderCell::show() {
  auto flag = objc::cast<fnd::Number>(specifier_ ? specifier_->property("showValue") : id());
  bool shown = flag && flag->boolValue();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", position());
  valueLabel_->setText(shown ? fnd::string(text) : id());
}

void SliderCell::controlChanged(const id&) {
  if (!slide(slider_->value())) slider_->setValue(position());
}

void SliderCell::layoutControls() {
  if (!std::exchange(connected_, true))
    slider_->addTarget(id(this), ps::controlChanged.sel(), UIControlEventValueChanged);
  CGSize size = bounds().size;
  double left = 130, right = valueLabel_->text() ? 16 + 44 : 16;
  slider_->setMinimumValue(specifier_ ? specifier_->minimum() : 0);
  slider_->setMaximumValue(specifier_ ? specifier_->maximum() : 1);
  slider_->setValue(position());
  msg::setFrame(id(slider_),
                CGRectMake(left, (size.height - 31) / 2, std::max(0.0, size.width - left - right), 31));
  valueLabel_->setFrame(CGRectMake(size.width - 16 - 40, 0, 40, size.height));
}

// ---- Text and colour text
// ------------------------------------------------------------------------------------

EditTextCell::EditTextCell() : field_(objc::make<ui::TextField>()), swatch_(objc::make<ui::View>()) {
  field_->setTextAlignment(2);
  field_->setTextColor(colourOf({0.56, 0.56, 0.58, 1}));
  swatch_->setHidden(true);
  addSubview(field_);
  addSubview(swatch_);
}

std::string EditTextCell::text() const {
  return fnd::text(value_).value_or("");
}

base::Expected<> EditTextCell::commitText(const std::string& text) {
  if (specifier_ && specifier_->isColorText() && !msg::colorFromHexString(UIColor, fnd::string(text)))
    return base::unexpected(
        "the colour cell for " + keyName() +
        " takes hexadecimal colour text (RGB, RRGGBB or RRGGBBAA, with or without #), not \"" + text + "\"");
  return commit(fnd::string(text));
}

base::Expected<> EditTextCell::edit(std::string_view text) {
  return commitText(std::string(text));
}

void EditTextCell::show() {
  field_->setText(fnd::text(value_) ? value_ : id());
  // The swatch appears only when the current value parses as a colour. layoutControls() reads its
  // hidden state, so that is settled here first.
  id colour = specifier_ && specifier_->isColorText() ? msg::colorFromHexString(UIColor, value_) : nullptr;
  swatch_->setHidden(!colour);
  swatch_->setBackgroundColor(colour);
}

void EditTextCell::layoutControls() {
  CGSize size = bounds().size;
  // A visible swatch takes 32 points from the field. In a 320 point cell the field starts at 160
  // and is 112 wide instead of 144, ending 10 points before the swatch at 282.
  double swatch = swatch_->isHidden() ? 0 : 22 + 10;
  swatch_->setFrame(CGRectMake(size.width - 16 - 22, (size.height - 22) / 2, 22, 22));
  msg::setFrame(id(field_),
                CGRectMake(size.width / 2, 0, std::max(0.0, size.width / 2 - 16 - swatch), size.height));
}

// ---- List, link, button and list-item cells
// ------------------------------------------------------------------

void LinkListCell::show() {
  // Shows the title the specifier pairs with the current value, not the raw value.
  detailTextLabel()->setText(specifier_ ? specifier_->titleForValue(value_) : nullptr);
  setAccessoryType(1);
}

void ButtonCell::layoutControls() {
  // Done at layout, not in show(), because makeCell() runs show() before any table holds the cell
  // and could supply its tint.
  textLabel()->setTextColor(tintColor() ? tintColor() : colourOf({0, 0.48, 1, 1}));
}

void ListItemCell::show() {
  // value_ is not this row's own value: the page of choices answers every row with the one current
  // setting, and the row whose "value" equals it is marked. Two choices with equal values would
  // both be marked.
  bool chosen = specifier_ && sameValue(specifier_->property("value"), value_);
  setAccessoryType(chosen ? 3 : 0);
}

Ref<TableCell> makeCell(const Ref<Specifier>& specifier) {
  Ref<TableCell> cell;
  // A null specifier is treated as a group and gets a plain cell.
  switch (specifier ? specifier->cellType() : CellType::Group) {
    case CellType::Switch:
      cell = objc::make<SwitchCell>();
      break;
    case CellType::Slider:
      cell = objc::make<SliderCell>();
      break;
    case CellType::EditText:
      cell = objc::make<EditTextCell>();
      break;
    case CellType::LinkList:
      cell = objc::make<LinkListCell>();
      break;
    case CellType::Link:
      cell = objc::make<LinkCell>();
      cell->setAccessoryType(1);
      break;
    case CellType::Button:
      cell = objc::make<ButtonCell>();
      break;
    case CellType::ListItem:
      cell = objc::make<ListItemCell>();
      break;
    case CellType::Group:
      cell = objc::make<TableCell>();
      break;
  }
  // Called on the finished object, so the show() of the cell's own type fills it.
  cell->setSpecifier(specifier);
  return cell;
}

// ---- Messages
// ------------------------------------------------------------------------------------------------

void registerCellClasses() {
  using objc::ClassBuilder;
  ClassBuilder<TableCell> cell("PSTableCell", UITableViewCell);
  cell.method<&TableCell::refreshCellContentsWithSpecifier>(msg::refreshCellContentsWithSpecifier)
      .method<&TableCell::specifier>(msg::specifier)
      .method<&TableCell::layoutSubviews>(msg::layoutSubviews);
  ClassBuilder<SwitchCell>("PSSwitchTableCell", cell).method<&SwitchCell::controlChanged>(ps::controlChanged);
  ClassBuilder<SliderCell>("PSSliderTableCell", cell).method<&SliderCell::controlChanged>(ps::controlChanged);
  ClassBuilder<EditTextCell>("PSEditableTableCell", cell);
  ClassBuilder<LinkListCell>("PSLinkListTableCell", cell);
  ClassBuilder<LinkCell>("PSLinkTableCell", cell);
  ClassBuilder<ButtonCell>("PSButtonTableCell", cell);
  ClassBuilder<ListItemCell>("PSListItemTableCell", cell);
}

}  // namespace ps
