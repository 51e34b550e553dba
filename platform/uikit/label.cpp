// Labels and fonts, and their messages.
#include "uikit/label.h"

#include <cmath>

#include "foundation/objects.h"
#include "objc/define.h"
#include "text.h"
#include "uikit/UIKit.h"

namespace ui {

namespace {

// The style holds a pointer to the font's face, not a copy, so the face has to outlive the style.
text::Style styleOf(const Font& font) {
  return {&font.face(), font.pointSize(), font.monospacedDigits()};
}

// NaN, infinity, zero and negative sizes become 17, so no layout divides by or scales with them;
// 0.5 stays 0.5.
double validSize(double size) {
  return std::isfinite(size) && size > 0 ? size : 17.0;
}

}  // namespace

// The face is looked up from the corrected members, not from the arguments. Initialisers run in
// the order the class declares its members, so the size and the weight must stay declared before
// the face. A weight of 3 becomes 1, and one that is not finite becomes 0.
Font::Font(double pointSize, double weight, bool monospacedDigits)
    : pointSize_(validSize(pointSize)),
      weight_(std::isfinite(weight) ? std::clamp(weight, -1.0, 1.0) : 0.0),
      monospacedDigits_(monospacedDigits),
      face_(&text::systemFace(pointSize_, weight_)) {}

double Font::lineHeight() const {
  return text::metrics(*face_, pointSize_).lineHeight;
}
double Font::ascender() const {
  return text::metrics(*face_, pointSize_).ascender;
}
double Font::descender() const {
  return text::metrics(*face_, pointSize_).descender;
}

// The new font goes through the constructor's checks again, so asking for size 0 gives a 17-point
// font of the same weight and digits.
Ref<Font> Font::withSize(double pointSize) const {
  return objc::make<Font>(pointSize, weight_, monospacedDigits_);
}

// Faces are compared rather than weights: two weights that resolve to the same face make equal
// fonts when the size and the digit setting agree.
bool Font::isEqual(const Object& other) const {
  auto* f = dynamic_cast<const Font*>(&other);
  return f && f->pointSize_ == pointSize_ && f->face_ == face_ && f->monospacedDigits_ == monospacedDigits_;
}

// Built from the three fields that isEqual compares. Adding the weight would break the rule that
// equal fonts hash alike.
size_t Font::hash() const {
  return std::hash<double>()(pointSize_) ^ (reinterpret_cast<uintptr_t>(face_) >> 4) ^
         size_t(monospacedDigits_);
}

// A finished layout together with the inputs it was made from, which lines() compares to decide
// whether it still holds. The strong reference to the font keeps its address from being reused by
// a new font while the layout is kept.
struct Label::Laid {
  std::string text;
  Ref<Font> font;
  double width;
  int64_t lines;
  std::vector<text::Line> laid;
  // Mutable because drawing reaches the layout through a const reference. It goes when the layout
  // is replaced, so a drawing never outlives its text.
  mutable text::Drawn drawn{};  // the text as last drawn
};

// Touches pass through text to the view it lies in, as on the platform.
Label::Label() : textColor_(objc::make<Color>(cg::RGBA{0, 0, 0, 1})), font_(objc::make<Font>()) {
  setUserInteractionEnabled(false);
}
// Defined here because the unique pointers to Laid need the complete type to destroy it, and that
// type exists only in this file.
Label::~Label() = default;

void Label::setTextColor(const id& colour) {
  textColor_ = colour ? colour : id(objc::make<Color>(cg::RGBA{0, 0, 0, 1}));
}

// Null becomes the default font, since measuring and drawing dereference the font without a check.
// Cached layouts are not dropped here; lines() notices the change.
void Label::setFont(const Ref<Font>& font) {
  font_ = font ? font : objc::make<Font>();
}

std::string Label::string() const {
  return fnd::text(text_).value_or(std::string());
}

bool Label::hasText() const {
  auto s = fnd::text(text_);
  return s && !s->empty();
}

// Lays out again only when the text, font, width or line limit differs from the cached one's. The
// caller names the cache: measuring and showing often use different widths, and with a single
// cache each would throw out the other's layout. The reference returned lasts until the next new
// layout in that same cache.
const Label::Laid& Label::lines(double width, std::unique_ptr<Laid>& laid) const {
  std::string s = string();
  if (!laid || laid->text != s || laid->font != font_ || laid->width != width || laid->lines != lines_)
    laid = std::make_unique<Laid>(
        Laid{s, font_, width, lines_, text::layout(s, styleOf(*font_), width, lines_)});
  return *laid;
}

// A one-line label, or a width that is zero, negative or NaN, is measured without wrapping. The
// height given is ignored: three lines at a line height of 20 answer 60.
CGSize Label::sizeThatFits(CGSize size) const {
  double width = lines_ == 1 || !(size.width > 0) ? text::kUnbounded : size.width;
  double widest = 0;
  const auto& laid = lines(width, measured_).laid;
  for (const text::Line& line : laid) widest = std::max(widest, line.width);
  return CGSize{widest, double(laid.size()) * font_->lineHeight()};
}

// A label of several lines wraps at its present width and then shrinks to its widest line: 200
// points wide with a widest line of 150 becomes 150, and the next call wraps at 150. The origin
// stays.
void Label::sizeToFit() {
  CGRect frame = this->frame();
  frame.size = sizeThatFits(CGSize{lines_ == 1 ? 0 : frame.size.width, 0});
  setFrame(frame);
}

std::vector<std::string> Label::shownLines() const {
  std::vector<std::string> out;
  for (const text::Line& line : lines(bounds().size.width, shown_).laid) out.push_back(line.text);
  return out;
}

// Lays out for the width of the rectangle passed in and hands over the layout's kept drawing, so
// the two share one lifetime. A text colour that is not a Color draws black.
void Label::drawText(cg::Context& context, CGRect bounds, double alpha) const {
  auto colour = objc::cast<Color>(textColor_);
  const Laid& laid = lines(bounds.size.width, shown_);
  text::draw(context, bounds, laid.laid, styleOf(*font_), alignment_,
             colour ? colour->rgba() : cg::RGBA{0, 0, 0, 1}, alpha, &laid.drawn);
}

// Without a label there is no cache, so the text is laid out anew on each call.
void drawText(cg::Context& context, CGRect rect, const std::string& text, const Font& font, cg::RGBA colour,
              int64_t alignment, int64_t lines) {
  text::Style style = styleOf(font);
  text::draw(context, rect, text::layout(text, style, rect.size.width, lines), style, alignment, colour, 1.0);
}

namespace {

id systemFontOfSize(id, objc::SEL, double size) {
  return objc::make<Font>(size, UIFontWeightRegular);
}
id boldSystemFontOfSize(id, objc::SEL, double size) {
  return objc::make<Font>(size, UIFontWeightBold);
}
id systemFontOfSizeWeight(id, objc::SEL, double size, double weight) {
  return objc::make<Font>(size, weight);
}
id monospacedDigitSystemFontOfSizeWeight(id, objc::SEL, double size, double weight) {
  return objc::make<Font>(size, weight, true);
}
id fontWithSize(id self, objc::SEL, double size) {
  return objc::as<Font>(self)->withSize(size);
}
void labelSizeToFit(id self, objc::SEL) {
  objc::as<Label>(self)->sizeToFit();
}

}  // namespace

// The constructors are class messages, while `fontWithSize:` goes to an existing font whose weight
// and digit setting it carries over.
void registerLabelClasses() {
  using objc::ClassBuilder;
  ClassBuilder<Font>("UIFont", objc::NSObjectClass())
      .classImp(msg::systemFontOfSize, &systemFontOfSize)
      .classImp(msg::boldSystemFontOfSize, &boldSystemFontOfSize)
      .classImp(msg::systemFontOfSize_weight, &systemFontOfSizeWeight)
      .classImp(msg::monospacedDigitSystemFontOfSize_weight, &monospacedDigitSystemFontOfSizeWeight)
      .imp(msg::fontWithSize, &fontWithSize)
      .method<&Font::pointSize>(msg::pointSize)
      .method<&Font::lineHeight>(msg::lineHeight)
      .method<&Font::ascender>(msg::ascender)
      .method<&Font::descender>(msg::descender);
  ClassBuilder<Label>("UILabel", UIView)
      .method<&Label::text>(msg::text)
      .method<&Label::setText>(msg::setText)
      .method<&Label::textColor>(msg::textColor)
      .method<&Label::setTextColor>(msg::setTextColor)
      .method<&Label::textAlignment>(msg::textAlignment)
      .method<&Label::setTextAlignment>(msg::setTextAlignment)
      .method<&Label::font>(msg::font)
      .method<&Label::setFont>(msg::setFont)
      .method<&Label::numberOfLines>(msg::numberOfLines)
      .method<&Label::setNumberOfLines>(msg::setNumberOfLines)
      .imp(msg::sizeToFit, &labelSizeToFit)
      .method<&Label::sizeThatFits>(msg::sizeThatFits)
      .method<&Label::intrinsicContentSize>(msg::intrinsicContentSize);
}

}  // namespace ui
