// Labels and fonts, and their messages.
#include "uikit/label.h"

#include "objc/define.h"
#include "uikit/UIKit.h"

namespace ui {

bool Font::isEqual(const Object& other) const {
  auto* f = dynamic_cast<const Font*>(&other);
  return f && f->pointSize_ == pointSize_ && f->bold_ == bold_;
}

Label::Label() : textColor_(objc::make<Color>(cg::RGBA{0, 0, 0, 1})), font_(objc::make<Font>(17.0, false)) {}

void Label::setTextColor(const id& colour) {
  textColor_ = colour ? colour : id(objc::make<Color>(cg::RGBA{0, 0, 0, 1}));
}

void Label::setFont(const Ref<Font>& font) {
  font_ = font ? font : objc::make<Font>(17.0, false);
}

namespace {

id systemFontOfSize(id, objc::SEL, double size) {
  return objc::make<Font>(size, false);
}
id boldSystemFontOfSize(id, objc::SEL, double size) {
  return objc::make<Font>(size, true);
}

}  // namespace

void registerLabelClasses() {
  using objc::ClassBuilder;
  ClassBuilder<Font>("UIFont", objc::NSObjectClass())
      .classImp(msg::systemFontOfSize, &systemFontOfSize)
      .classImp(msg::boldSystemFontOfSize, &boldSystemFontOfSize)
      .method<&Font::pointSize>(msg::pointSize);
  ClassBuilder<Label>("UILabel", UIView)
      .method<&Label::text>(msg::text)
      .method<&Label::setText>(msg::setText)
      .method<&Label::textColor>(msg::textColor)
      .method<&Label::setTextColor>(msg::setTextColor)
      .method<&Label::textAlignment>(msg::textAlignment)
      .method<&Label::setTextAlignment>(msg::setTextAlignment)
      .method<&Label::font>(msg::font)
      .method<&Label::setFont>(msg::setFont);
}

}  // namespace ui
