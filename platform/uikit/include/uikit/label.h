// Labels and fonts.
//
// A label is a view that holds a line of text with its colour, alignment and font. Text is kept, not drawn:
// the layer renderer draws no glyphs, so a label shows only its background. A font is a size in points and a
// weight; fonts are immutable values.
//
// Main thread only, like the views.
#pragma once

#include "objc/object.h"
#include "uikit/views.h"

namespace ui {

class Font : public objc::Object {
 public:
  Font() = default;
  Font(double pointSize, bool bold) : pointSize_(pointSize), bold_(bold) {}
  double pointSize() const { return pointSize_; }
  bool isEqual(const Object& other) const override;

 private:
  double pointSize_ = 17;
  bool bold_ = false;
};

class Label : public View {
 public:
  Label();
  // An NSString, or nil.
  id text() const { return text_; }
  void setText(const id& text) { text_ = text; }
  // A UIColor; black unless set (nil sets black again, as on the platform).
  id textColor() const { return textColor_; }
  void setTextColor(const id& colour);
  int64_t textAlignment() const { return alignment_; }
  void setTextAlignment(int64_t alignment) { alignment_ = alignment; }
  // A UIFont; the system font of 17 points unless set.
  Ref<Font> font() const { return font_; }
  void setFont(const Ref<Font>& font);

 private:
  id text_;
  id textColor_;
  int64_t alignment_ = 0;
  Ref<Font> font_;
};

}  // namespace ui
