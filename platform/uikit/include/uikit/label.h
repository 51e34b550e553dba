// Labels and fonts.
//
// A font is the system face (Inter; Inter Display at 28 points and up) at a size and a weight, optionally
// with tabular figures so that digits keep one width (a clock's); fonts are immutable values. A label is a
// view that shows its text in its colour, font and alignment, drawn by the layer renderer over its
// background: one line truncated with "…" at its tail, or wrapped at spaces for more lines, the block of
// lines centred vertically in the bounds with the baselines placed from the font's ascender. Sizes come from
// the shaped advances of the text.
//
// Labels belong to the main thread, like the views; fonts and drawText may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cg/bitmap.h"
#include "objc/object.h"
#include "uikit/views.h"

namespace ui {

namespace text {
struct Face;
struct Line;
}  // namespace text

class Font : public objc::Object {
 public:
  // The system font of 17 points at the regular weight.
  Font() : Font(17.0, 0.0) {}
  // `weight` in the platform's numbers (UIFontWeightUltraLight ... UIFontWeightBlack); the nearest face
  // is used.
  Font(double pointSize, double weight, bool monospacedDigits = false);
  double pointSize() const { return pointSize_; }
  double weight() const { return weight_; }
  bool monospacedDigits() const { return monospacedDigits_; }
  // Metrics in points; the descender is negative.
  double lineHeight() const;
  double ascender() const;
  double descender() const;
  const text::Face& face() const { return *face_; }
  Ref<Font> withSize(double pointSize) const;
  bool isEqual(const Object& other) const override;
  size_t hash() const override;

 private:
  double pointSize_;
  double weight_;
  bool monospacedDigits_;
  const text::Face* face_;  // lives as long as the process
};

// Lines per label: 1 truncates, 0 wraps without limit, n wraps to at most n lines.
class Label : public View {
 public:
  Label();
  ~Label() override;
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
  int64_t numberOfLines() const { return lines_; }
  void setNumberOfLines(int64_t lines) { lines_ = lines < 0 ? 0 : lines; }

  // The size the text takes within `size` (a width of 0 or less: no limit): the widest line's advances and
  // one line height per line. Nothing for no text.
  CGSize sizeThatFits(CGSize size) const;
  // The text's size without a width limit.
  CGSize intrinsicContentSize() const { return sizeThatFits(CGSize{0, 0}); }
  // Resizes the frame to the text, keeping its origin (wrapping labels keep to their width).
  void sizeToFit();

  // The lines the label shows in its bounds now, as text ("…" where cut).
  std::vector<std::string> shownLines() const;
  bool hasText() const;
  // Draws the text into `context` over `bounds` at `alpha`; the layer renderer calls this.
  void drawText(cg::Context& context, CGRect bounds, double alpha) const;

 private:
  struct Laid;
  std::string string() const;
  // The layout for `width`, kept in `laid` while the text, font, width and line count stay the same.
  const Laid& lines(double width, std::unique_ptr<Laid>& laid) const;

  id text_;
  id textColor_;
  int64_t alignment_ = 0;
  int64_t lines_ = 1;
  Ref<Font> font_;
  // The lines last measured (sizes) and last shown (in the bounds, with their drawn text), apart, so that
  // measuring for layout keeps what was drawn.
  mutable std::unique_ptr<Laid> measured_, shown_;
};

// Draws `text` in `rect` (user space of the context) as a label of that frame would, with `font`, `colour`,
// an alignment and a line count: the same text as labels, for pictures made without views.
void drawText(cg::Context& context, CGRect rect, const std::string& text, const Font& font, cg::RGBA colour,
              int64_t alignment = 0, int64_t lines = 1);

}  // namespace ui
