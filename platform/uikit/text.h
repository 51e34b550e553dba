// Text for labels: faces found by fontconfig, shaped by HarfBuzz, rasterised by FreeType into pixman's glyph
// cache, and lines laid out in points.
//
// A face is a font file at one weight, loaded once per process and kept for its lifetime. Shaping works in
// the face's own units and is scaled to points, so sizes and positions do not depend on the scale text is
// drawn at; rasterising happens at the drawing context's scale.
//
// Threads: faces, shaping, FreeType and the glyph cache sit behind one lock, so any thread may look up a
// face, lay out or draw: each app's main thread draws its labels, the simulator draws the contact sheet's
// captions, and the compositor may share its work with the global queue. Laid-out lines and the pictures a
// caller keeps belong to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cg/bitmap.h"

namespace ui::text {

struct Face;

// A font file, and the face's index in it.
struct FaceFile {
  std::string file;
  int index = 0;
  friend bool operator==(const FaceFile&, const FaceFile&) = default;
};

// A family's faces by fontconfig weight as the device root keeps them (the file's format is described in
// fonts.cpp), so that fontconfig is set up once per device rather than at every start of an app: the text
// of such a file, stamped with what the list was made from now, and the list a file's text holds, when it
// is whole, nothing it was made from has changed since, and every face it names is a regular file in one of
// the font folders fontconfig named (`folders`, absolute, outside the device root).
std::string faceListText(const std::map<int, FaceFile>& faces, const std::vector<std::string>& folders);
std::optional<std::map<int, FaceFile>> readFaceList(const std::filesystem::path& path);

// The system face for a size and a weight (the platform's weight numbers, -1...1): Inter, and Inter Display
// at 28 points and up. A face that is not installed ends the process with one message naming the package
// that provides it.
const Face& systemFace(double pointSize, double weight);
// The face of `family` at `weight`, or the same end when it is not installed.
const Face& faceNamed(const std::string& family, double weight);

// Vertical metrics in points at `pointSize` (the descender is negative, as on the platform).
struct Metrics {
  double ascender, descender, lineHeight;
};
Metrics metrics(const Face& face, double pointSize);

// What a font is to text: a face at a size, with or without tabular figures.
struct Style {
  const Face* face;
  double pointSize;
  bool tabularFigures = false;
};

// One line as drawn: its text, its width, and its glyphs with their pen positions from the line's start, in
// points (y grows downwards from the baseline).
struct Line {
  struct Glyph {
    uint32_t index;
    double x, y;
  };
  std::string text;
  double width = 0;
  std::vector<Glyph> glyphs;
};

// The width of `text` on one line, in points: the sum of its shaped advances.
double width(const std::string& text, const Style& style);

// Lines of `text` for a box `width` points wide (infinity: no limit) and at most `lines` lines (0: any
// number). One line keeps the widest prefix that fits followed by "…"; more wrap at spaces (a word wider
// than the box is broken between characters), and the last line allowed ends in "…" when text remains.
// Newlines end lines where more than one is allowed.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();
std::vector<Line> layout(const std::string& text, const Style& style, double width, int64_t lines);

// Text as last drawn: its picture and what it was drawn for, to draw again where nothing has changed.
struct Drawn {
  bool direct;
  double scale, phaseX, fractionY;  // where the box's corner fell within a device pixel
  cg::RGBA colour;
  int64_t alignment;
  CGSize box;
  objc::Ref<cg::Image> picture;
  int x, y;  // the picture's corner from the whole pixel the glyphs are placed from
  bool sameAs(const Drawn& other) const;
};

// Draws lines laid out for a box of `box` user points (its origin the box's top-left corner in the
// context's user space): each line placed by `alignment` (left, centre, right, natural as on the platform),
// the block of lines centred vertically, baselines on whole device pixels, in `colour`, faded by `alpha`.
// Coverage is taken at the context's scale and composited premultiplied. With `keep`, the drawing is kept
// there and drawn again from it while the same lines are drawn the same way (a label's text is its layer's
// content, made once); `keep` belongs to the caller's thread.
void draw(cg::Context& context, CGRect box, const std::vector<Line>& lines, const Style& style,
          int64_t alignment, cg::RGBA colour, double alpha, Drawn* keep = nullptr);

}  // namespace ui::text
