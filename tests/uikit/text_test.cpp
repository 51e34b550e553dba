// Text in labels, checked against the libraries themselves: FreeType's own rendering of a glyph, HarfBuzz's
// own advances, fontconfig's own choice of file, and where the ink lands in rendered view trees.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <gtest/gtest.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cg/CoreGraphics.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "render.h"
#include "uikit/UIGraphics.h"
#include "uikit/UIKit.h"
#include "uikit/compositor.h"
#include "uikit/label.h"
#include "uikit/views.h"

namespace {

using objc::id;

// The file fontconfig gives for a family at an OpenType weight (100...900), upright.
std::string fontFile(const std::string& family, int weight) {
  FcInit();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // Fontconfig has a weight scale of its own, on which OpenType's 400 is 80, so the weight has to
  // be converted before matching.
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // Both substitutions must run before the match: they apply the configuration's rules and fill in
  // the properties the pattern leaves open.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  std::string file;
  FcChar8* value = nullptr;
  // The string belongs to the matched pattern, so it is copied into file before that pattern is
  // destroyed.
  if (match && FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch)
    file = reinterpret_cast<const char*>(value);
  if (match) FcPatternDestroy(match);
  FcFini();  // fontconfig's configuration holds on to memory it never frees otherwise
  return file;
}

// HarfBuzz's width of `text` in a font file at `points`, shaped in font units and scaled.
double harfBuzzWidth(const std::string& file, const std::string& text, double points, bool tabular = false) {
  hb_blob_t* blob = hb_blob_create_from_file(file.c_str());
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.c_str(), -1, 0, -1);
  // Sets direction, script and language from the text itself. Shaping needs a direction, and none
  // is given here.
  hb_buffer_guess_segment_properties(buffer);
  hb_feature_t tnum;
  hb_feature_from_string("tnum", -1, &tnum);
  // The parsed feature is handed over only for tabular figures. Otherwise the list is null with a
  // count of 0, which leaves HarfBuzz's default features in force, kerning included.
  hb_shape(font, buffer, tabular ? &tnum : nullptr, tabular ? 1 : 0);
  unsigned count = 0;
  hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
  double units = 0;
  for (unsigned i = 0; i < count; ++i) units += positions[i].x_advance;
  // A new HarfBuzz font is scaled to its units per em, so the advances are unrounded font units.
  // For instance, 1024 units in a face of 2048 per em come to 8.5 at 17 points. This is what lets
  // the tests compare widths to within 1e-9.
  double width = units * points / hb_face_get_upem(face);
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return width;
}

// Looked up on the first call and then kept, so later calls do not start fontconfig again. This is
// the regular weight, so compare it only with labels in regular type.
const std::string& inter() {
  static const std::string file = fontFile("Inter", 400);
  return file;
}

id label(CGRect frame, const std::string& text, id font) {
  id l = msg::initWithFrame(msg::alloc(UILabel), frame);
  msg::setText(l, fnd::string(text));
  msg::setFont(l, font);
  return l;
}

// A flipped, scaled bitmap context as UIGraphics makes one, transparent.
struct Canvas {
  // Takes its size in pixels and the scale in pixels per point. View y maps to h - y * scale from
  // the bottom: at height 200 and scale 3, y 30 becomes 110 from the bottom, which is memory row
  // 90.
  Canvas(int w, int h, double scale) : width(w), height(h) {
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    context = CGBitmapContextCreate(nullptr, size_t(w), size_t(h), 8, size_t(w) * 4, space,
                                    kCGImageAlphaPremultipliedLast);
    // The context keeps its own reference to the colour space, so this one can be given up at
    // once.
    CGColorSpaceRelease(space);
    CGContextTranslateCTM(context, 0, h);
    CGContextScaleCTM(context, scale, -scale);
  }
  // The canvas owns its context. Pass it by reference, as inkOf does, because a copy would release
  // the same context a second time.
  ~Canvas() { CGContextRelease(context); }
  // Counts on rows of exactly width * 4 bytes, as the constructor asks for. In a canvas 200 wide,
  // (5, 2) is byte (400 + 5) * 4 + 3 = 1623.
  int alpha(int x, int y) const {
    return static_cast<const uint8_t*>(
        CGBitmapContextGetData(context))[(size_t(y) * size_t(width) + size_t(x)) * 4 + 3];
  }
  int width, height;
  CGContextRef context;
};

// The box of pixels with any ink, in memory coordinates.
struct Ink {
  // Starts inside out, so the first inked pixel sets all four edges. The edges are inclusive: a
  // single pixel at (7, 3) gives x0 = x1 = 7, and an x1 still at -1 means that no ink was found.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};
// Takes the pixels through a function, so the same scan serves a canvas, an image context and a
// composited screen, whichever byte stands for ink. Even the faintest antialiased pixel counts.
Ink inkOf(int width, int height, const std::function<int(int, int)>& alpha) {
  Ink ink;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (alpha(x, y) > 0)
        ink.x0 = std::min(ink.x0, x), ink.x1 = std::max(ink.x1, x), ink.y0 = std::min(ink.y0, y),
        ink.y1 = std::max(ink.y1, y);
  return ink;
}
Ink inkOf(const Canvas& c) {
  return inkOf(c.width, c.height, [&](int x, int y) { return c.alpha(x, y); });
}

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::main::bindToCurrentThread();
    // A fatal failure in SetUp skips the test body, so no test goes on to open an empty file name.
    ASSERT_FALSE(inter().empty()) << "fontconfig finds no Inter";
  }
};

// ---- Glyphs as FreeType draws them

struct GlyphCase {
  const char* character;
  double points;
  double phase;  // where the pen stands within its pixel
};

TEST_F(TextTest, AGlyphDrawnByALabelIsFreeTypesOwnRenderingOfItWithinOneLevel) {
  const double scale = 3;
  FT_Library library;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face face;
  ASSERT_EQ(FT_New_Face(library, inter().c_str(), 0, &face), 0);
  for (const GlyphCase& c : {GlyphCase{"g", 17, 0}, GlyphCase{"R", 12, 0.5}, GlyphCase{"&", 20, 0.25}}) {
    SCOPED_TRACE(c.character);
    id font = msg::systemFontOfSize(UIFont, c.points);
    // Points per font unit, which turns the face's unscaled metrics into the values the font must
    // report. FreeType counts the descender as negative below the baseline, and the comparison
    // requires the same sign.
    double k = c.points / face->units_per_EM;
    EXPECT_NEAR(msg::ascender(font), face->ascender * k, 1e-9);
    EXPECT_NEAR(msg::descender(font), face->descender * k, 1e-9);
    EXPECT_NEAR(msg::lineHeight(font), face->height * k, 1e-9);

    // The pen at (30 + phase, 90) in pixels: a single line sits centred in the label's height, its baseline
    // an ascender below the line's top.
    const double height = 40, penX = 30 + c.phase, baseline = 90;
    // Distance from the label's top to its baseline: half the height the line leaves free, plus
    // the ascender.
    double top = (height - face->height * k) / 2 + face->ascender * k;
    Canvas canvas(200, 200, scale);
    // Undoes that placement to bring the pen to a known pixel. The baseline falls at view y 90 / 3
    // = 30, and a phase of 0.5 puts the left edge at 30.5 / 3 points, half a pixel past column 30.
    id l = label(CGRectMake(penX / scale, baseline / scale - top, 50, height), c.character, font);
    msg::setTextColor(l, msg::whiteColor(UIColor));
    id root = msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, 200 / scale, 200 / scale));
    msg::addSubview(root, l);
    msg::renderInContext(msg::layer(root), canvas.context);

    // At 72 dots per inch a point is a pixel, so 17 points at scale 3 are 51 pixels, or 51 * 64 =
    // 3264 in FreeType's 26.6 format.
    ASSERT_EQ(FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(c.points * scale * 64)), 72, 72), 0);
    // Looking the glyph up by its first byte works because the cases are single ASCII characters.
    // Hinting is off, since it would move the outline to the pixel grid and away from its plain
    // scaled shape.
    ASSERT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, FT_ULong(c.character[0])), FT_LOAD_NO_HINTING), 0);
    // Must come between loading and rendering, while the slot still holds an outline. The shift is
    // in 64ths of a pixel, so 0.5 becomes 32 and 0.25 becomes 16.
    FT_Outline_Translate(&face->glyph->outline, FT_Pos(c.phase * 64), 0);
    ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
    // Refers to the face's single glyph slot, which the next load overwrites, so it is good only
    // within this pass of the loop.
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    // The left offset counts rightwards from the pen, but the top offset counts upwards from the
    // baseline, so it is subtracted to get a row in memory.
    int left = 30 + face->glyph->bitmap_left, rowTop = int(baseline) - face->glyph->bitmap_top;
    int worst = 0, inked = 0;
    for (int y = 0; y < canvas.height; ++y)
      for (int x = 0; x < canvas.width; ++x) {
        // Stays 0 outside the glyph's bitmap, so stray ink anywhere on the canvas counts as a
        // difference too.
        int u = x - left, v = y - rowTop, expected = 0;
        if (u >= 0 && v >= 0 && u < int(bitmap.width) && v < int(bitmap.rows))
          expected = bitmap.buffer[v * bitmap.pitch + u];
        worst = std::max(worst, std::abs(canvas.alpha(x, y) - expected));
        inked += expected > 0;
      }
    // Guards against an empty glyph, which would match an empty canvas perfectly.
    EXPECT_GT(inked, 20);
    EXPECT_LE(worst, 1);
  }
  // The face goes first, because closing the library also destroys any faces still open in it.
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

// ---- Sizes from HarfBuzz's advances

struct WidthCase {
  const char* text;
  double points, weight;
  const char* family;
  int openTypeWeight;
};

TEST_F(TextTest, ALabelIsAsWideAsTheSumOfHarfBuzzsAdvancesInTheFaceFontconfigChooses) {
  // The rows also pin how a size and weight choose a face: 27.5 points still takes Inter, 28 takes
  // Inter Display. Ultra light is the lighter of the two thinnest weights, so it maps to 100 and
  // thin to 200.
  for (const WidthCase& c : {WidthCase{"Swipe up to open", 17, UIFontWeightRegular, "Inter", 400},
                             WidthCase{"AVA Type, Wave", 12, UIFontWeightBold, "Inter", 700},
                             WidthCase{"Friday, 18 December", 21, UIFontWeightMedium, "Inter", 500},
                             WidthCase{"09:41", 86, UIFontWeightThin, "Inter Display", 200},
                             WidthCase{"Calendar", 28, UIFontWeightUltraLight, "Inter Display", 100},
                             WidthCase{"Black", 27.5, UIFontWeightBlack, "Inter", 900}}) {
    SCOPED_TRACE(c.text);
    std::string file = fontFile(c.family, c.openTypeWeight);
    // The frame is far narrower than the texts, so a size that depended on the current frame would
    // fail.
    id l = label(CGRectMake(0, 0, 10, 10), c.text, msg::systemFontOfSize_weight(UIFont, c.points, c.weight));
    CGSize size = msg::intrinsicContentSize(l);
    EXPECT_NEAR(size.width, harfBuzzWidth(file, c.text, c.points), 1e-9);
    EXPECT_NEAR(size.height, msg::lineHeight(msg::font(l)), 1e-12);
    EXPECT_EQ(msg::sizeThatFits(l, CGSizeMake(5, 5)), size) << "one line is as wide as its text";
    // Only the size may change: the origin stays at 0, 0 and the new size is the intrinsic one.
    msg::sizeToFit(l);
    EXPECT_EQ(msg::frame(l), CGRectMake(0, 0, size.width, size.height));
  }
  // An empty label has no height either, rather than the height of one empty line.
  EXPECT_EQ(msg::intrinsicContentSize(label(CGRectMake(0, 0, 10, 10), "", msg::systemFontOfSize(UIFont, 17))),
            CGSizeMake(0, 0));
}

TEST_F(TextTest, MonospacedDigitsAreInterTabularFigures) {
  // Checks the premise first: if ordinary figures were already equally wide, the comparisons below
  // could not tell tabular figures from proportional ones.
  ASSERT_NE(harfBuzzWidth(inter(), "11:11", 40), harfBuzzWidth(inter(), "00:00", 40))
      << "proportional figures differ in width";
  id clock = msg::monospacedDigitSystemFontOfSize_weight(UIFont, 20, UIFontWeightRegular);
  for (const char* time : {"11:11", "00:00", "09:41"})
    EXPECT_NEAR(msg::intrinsicContentSize(label(CGRectMake(0, 0, 1, 1), time, clock)).width,
                harfBuzzWidth(inter(), time, 20, true), 1e-9)
        << time;
  EXPECT_NEAR(harfBuzzWidth(inter(), "11:11", 20, true), harfBuzzWidth(inter(), "00:00", 20, true), 1e-9);
  id wider = msg::fontWithSize(clock, 24);
  EXPECT_EQ(msg::pointSize(wider), 24);
  EXPECT_NEAR(msg::intrinsicContentSize(label(CGRectMake(0, 0, 1, 1), "11:11", wider)).width,
              harfBuzzWidth(inter(), "11:11", 24, true), 1e-9)
      << "fontWithSize: keeps tabular figures";
}

// ---- Truncation and wrapping

std::vector<std::string> shown(const id& l) {
  return objc::cast<ui::Label>(l)->shownLines();
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(TextTest, OneLineKeepsTheWidestPrefixThatFitsWithAnEllipsis) {
  const std::string text = "Notifications from every app you have";
  // The ellipsis is one character but three bytes of UTF-8, so the arithmetic below is in bytes.
  // The text itself is ASCII, where a byte is a character.
  const std::string ellipsis = "\xE2\x80\xA6";
  for (double width : {60.0, 101.0, 150.0, 222.0}) {
    SCOPED_TRACE(width);
    id l = label(CGRectMake(0, 0, width, 30), text, msg::systemFontOfSize(UIFont, 17));
    std::vector<std::string> lines = shown(l);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    ASSERT_GE(line.size(), ellipsis.size());
    ASSERT_EQ(line.substr(line.size() - ellipsis.size()), ellipsis);
    std::string prefix = line.substr(0, line.size() - ellipsis.size());
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << line;
    // The width must hold for the whole line, ellipsis included, not just for the prefix.
    EXPECT_LE(harfBuzzWidth(inter(), line, 17), width);
    // One more character (spaces before the ellipsis dropped) no longer fits.
    size_t next = prefix.size();
    while (next < text.size() && text[next] == ' ') ++next;
    // For a line "Notifications…" the prefix is 13 bytes long, next steps over the space to 14,
    // and the candidate is "Notifications f…". If that fitted, the label would have cut its text
    // too early.
    std::string longer = trimmed(text.substr(0, next + 1)) + ellipsis;
    EXPECT_GT(harfBuzzWidth(inter(), longer, 17), width) << longer;
  }
  // When the whole text fits, it must come back unchanged, with no ellipsis.
  id fits = label(CGRectMake(0, 0, 400, 30), text, msg::systemFontOfSize(UIFont, 17));
  EXPECT_EQ(shown(fits), std::vector<std::string>{text});
}

TEST_F(TextTest, WrappingBreaksAtSpacesAndTheLastLineAllowedEndsInAnEllipsis) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  id font = msg::systemFontOfSize(UIFont, 17);
  const double width = 120;
  id l = label(CGRectMake(0, 0, width, 200), text, font);
  // Zero means no limit on the number of lines.
  msg::setNumberOfLines(l, 0);
  std::vector<std::string> lines = shown(l);
  // At least three lines are needed here, so that the limit of two set further down really cuts
  // text off.
  ASSERT_GE(lines.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_LE(harfBuzzWidth(inter(), lines[i], 17), width);
    EXPECT_NE(lines[i].front(), ' ');
    EXPECT_NE(lines[i].back(), ' ');
    if (i + 1 < lines.size()) {
      // The next word would not have fitted.
      std::string next = lines[i + 1].substr(0, lines[i + 1].find(' '));
      EXPECT_GT(harfBuzzWidth(inter(), lines[i] + " " + next, 17), width);
    }
    // One space goes back in at each break, so matching the original shows that a break drops
    // exactly one space and nothing else.
    joined += (i ? " " : "") + lines[i];
  }
  EXPECT_EQ(joined, text) << "breaks only at spaces";
  CGSize size = msg::sizeThatFits(l, CGSizeMake(width, 1000));
  EXPECT_NEAR(size.height, double(lines.size()) * msg::lineHeight(font), 1e-9);
  EXPECT_LE(size.width, width);

  msg::setNumberOfLines(l, 2);
  // The same label is asked again after its limit changed, so lines kept from the first layout
  // would show up here. The first line must not change, since only the last one allowed is
  // shortened.
  std::vector<std::string> two = shown(l);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], lines[0]);
  EXPECT_EQ(two[1].substr(two[1].size() - 3), "\xE2\x80\xA6");
  EXPECT_LE(harfBuzzWidth(inter(), two[1], 17), width);

  // A word wider than the label is broken between characters rather than overflowing.
  id narrow = label(CGRectMake(0, 0, 40, 200), "Notifications", font);
  msg::setNumberOfLines(narrow, 0);
  std::string rejoined;
  for (const std::string& line : shown(narrow)) {
    EXPECT_LE(harfBuzzWidth(inter(), line, 17), 40.0) << line;
    // Joined with nothing between the pieces, because a break inside a word must neither lose a
    // character nor add one.
    rejoined += line;
  }
  EXPECT_EQ(rejoined, "Notifications");
}

// ---- Placement

TEST_F(TextTest, AlignmentPlacesTheLineWhereItSaysAndTheLineIsCentredVertically) {
  const double scale = 2, width = 150;
  id font = msg::systemFontOfSize(UIFont, 17);
  double advance = harfBuzzWidth(inter(), "Hello", 17);
  // Draws the label on its own into a canvas of exactly its size, 300 × 100 pixels for 150 × 50
  // points, and returns where the ink falls in pixels.
  auto inkFor = [&](int64_t alignment) {
    Canvas canvas(int(width * scale), 100, scale);
    id l = label(CGRectMake(0, 0, width, 50), "Hello", font);
    msg::setTextAlignment(l, alignment);
    msg::renderInContext(msg::layer(l), canvas.context);
    return inkOf(canvas);
  };
  Ink left = inkFor(NSTextAlignmentLeft);
  ASSERT_FALSE(left.empty());
  EXPECT_LE(left.x0, 4) << "left-aligned ink starts at the edge (its side bearing aside)";
  EXPECT_EQ(inkFor(NSTextAlignmentNatural).x0, left.x0) << "natural is left for left-to-right text";
  // Measured from the left-aligned ink, so the side bearing of the "H" cancels out. With an
  // advance of 40 points the free width is 110, which moves the ink 110 pixels when centred and
  // 220 when right-aligned, at two pixels per point.
  EXPECT_NEAR(inkFor(NSTextAlignmentCenter).x0 - left.x0, (width - advance) / 2 * scale, 1.0);
  EXPECT_NEAR(inkFor(NSTextAlignmentRight).x0 - left.x0, (width - advance) * scale, 1.0);
  // "Hello" has no descender: its ink sits on the baseline, an ascender below the centred line's top.
  double baseline = ((50 - msg::lineHeight(font)) / 2 + msg::ascender(font)) * scale;
  // y1 is the last inked row, so adding 1 gives the lower edge of the ink, which is what meets the
  // baseline.
  EXPECT_NEAR(left.y1 + 1, baseline, 1.0);
}

// A "T" is upright when its widest row of ink (the bar) is at the top of its ink.
bool uprightT(int width, int height, const std::function<int(int, int)>& alpha) {
  Ink ink = inkOf(width, height, alpha);
  // Without ink there is no T, so a label that was not drawn fails instead of passing by default.
  if (ink.empty()) return false;
  int widestRow = ink.y0, widest = 0;
  for (int y = ink.y0; y <= ink.y1; ++y) {
    int n = 0;
    // Counts only pixels more than half inked, which keeps faint antialiased edges from widening a
    // row. Among equal rows the topmost wins, because a later row must be strictly wider.
    for (int x = ink.x0; x <= ink.x1; ++x) n += alpha(x, y) > 128;
    if (n > widest) widest = n, widestRow = y;
  }
  // Upright means within the top quarter: for ink in rows 10 to 49 the widest row must come before
  // 10 + 39 / 4 = 19. Upside down, the bar would be near row 49.
  return widestRow < ink.y0 + (ink.y1 - ink.y0) / 4;
}

TEST_F(TextTest, ALabelInAViewTreeIsUprightInAFlippedBitmapAndOnTheScreen) {
  // Gives a composited screen of 200 × 200 pixels. The screen is shared with other tests, so the
  // last statement puts its usual size and scale back.
  ui::Screen::main()->configure(CGSizeMake(100, 100), 2);
  id window = msg::initWithFrame(msg::alloc(UIWindow), CGRectMake(0, 0, 100, 100));
  id panel = msg::initWithFrame(msg::alloc(UIView), CGRectMake(10, 20, 80, 60));
  id t = label(CGRectMake(5, 5, 60, 40), "T", msg::boldSystemFontOfSize(UIFont, 30));
  msg::setTextColor(t, msg::whiteColor(UIColor));
  msg::addSubview(panel, t);
  msg::addSubview(window, panel);
  msg::makeKeyAndVisible(window);

  // As the tweak snapshots a view: a UIGraphics image context, flipped.
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(80, 60), false, 2);
  CGContextRef context = UIGraphicsGetCurrentContext();
  msg::renderInContext(msg::layer(panel), context);
  auto* bytes = static_cast<const uint8_t*>(CGBitmapContextGetData(context));
  size_t stride = CGBitmapContextGetBytesPerRow(context);
  EXPECT_TRUE(
      uprightT(160, 120, [&](int x, int y) { return int(bytes[size_t(y) * stride + size_t(x) * 4 + 3]); }));
  UIGraphicsEndImageContext();

  cg::Bitmap screen = ui::compositeScreen();
  ASSERT_EQ(screen.width, 200);
  // Reads the first colour byte instead of alpha, since the text is told apart here by being white
  // on black.
  EXPECT_TRUE(uprightT(200, 200, [&](int x, int y) { return int(screen.row(y)[size_t(x) * 4]); }))
      << "white on the screen's black";
  ui::Screen::main()->configure(CGSizeMake(375, 812), 3);
}

TEST_F(TextTest, TextFadesWithItsLabelAndTakesItsColourPremultiplied) {
  Canvas canvas(120, 60, 1);
  id l = label(CGRectMake(0, 0, 120, 60), "H", msg::boldSystemFontOfSize(UIFont, 40));
  msg::setTextColor(l, msg::colorWithRed_green_blue_alpha(UIColor, 1, 0.5, 0, 1));
  msg::setAlpha(l, 0.5);
  msg::renderInContext(msg::layer(l), canvas.context);
  auto* bytes = static_cast<const uint8_t*>(CGBitmapContextGetData(canvas.context));
  int solid = 0;
  for (size_t i = 0; i < size_t(120 * 60 * 4); i += 4) {
    int a = bytes[i + 3];
    // Half of 255 is 127.5, so no pixel may exceed 128. At that alpha the orange text must read
    // about 128, 64, 0, and the untouched pixels pass as all zeros.
    EXPECT_LE(a, 128);
    EXPECT_NEAR(bytes[i], a, 1) << "red at full strength, premultiplied";
    EXPECT_NEAR(bytes[i + 1], a * 0.5, 1);
    EXPECT_EQ(bytes[i + 2], 0);
    // Counts the fully covered pixels. Without this a blank canvas would satisfy each check above.
    solid += a >= 127;
  }
  EXPECT_GT(solid, 50) << "the stems are solid ink at half opacity";
}

TEST_F(TextTest, ThreadsDrawingTextAtOnceShareTheGlyphCacheSafely) {
  // Each thread draws its own sizes into its own contexts while the others fill the same cache; every
  // picture must equal the one drawn alone afterwards.
  auto picture = [](int thread, int round) {
    // Works on the context, font and text drawing directly, without views or windows, so the
    // threads have no view state in common.
    auto context = objc::make<cg::Context>(300, 60);
    // Doubles and flips: view y maps to 60 - 2 * y, so the 150 × 30 rectangle fills the 300 × 60
    // bitmap.
    context->setCTM(cg::Affine{2, 0, 0, -2, 0, 60});
    // The sizes overlap between threads. Thread 0 in round 8 and thread 2 in round 0 both draw at
    // 16 points in the same weight, so they can ask for the same glyphs; the odd threads do
    // likewise in bold.
    auto font = objc::make<ui::Font>(14 + thread + round * 0.25, thread % 2 ? UIFontWeightBold : 0.0);
    ui::drawText(*context, CGRectMake(0, 0, 150, 30), "Shared glyphs 0123 " + std::to_string(round), *font,
                 cg::RGBA{1, 1, 1, 1});
    return context->bitmap().pixels;
  };
  constexpr int kThreads = 4, kRounds = 12;
  // Sized before any thread starts, and each thread appends only to its own element, so the
  // results need no lock.
  std::vector<std::vector<cg::PixelMemory>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) drawn[size_t(t)].push_back(picture(t, r));
    });
  // All threads must have finished before their pictures are read and the pictures for comparison
  // are drawn.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r) {
      cg::PixelMemory alone = picture(t, r);
      // Two blank pictures would be equal as well, so the reference must contain something.
      EXPECT_TRUE(std::any_of(alone.begin(), alone.end(), [](uint8_t v) { return v != 0; }));
      EXPECT_TRUE(drawn[size_t(t)][size_t(r)] == alone) << t << " " << r;
    }
}

TEST_F(TextTest, ALabelDrawnAgainAfterAChangeShowsTheChange) {
  // Each step changes the label that has been drawn before, and its drawing must equal a new label's.
  auto render = [](const id& l, CGPoint at) {
    Canvas canvas(300, 150, 3);
    id root = msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, 100, 50));
    // Moves the label to the wanted point but keeps the size it came with, so the caller sets the
    // width and this sets the position.
    msg::setFrame(l, CGRect{at, msg::frame(l).size});
    msg::addSubview(root, l);
    msg::renderInContext(msg::layer(root), canvas.context);
    // Takes the label out again so that the next call can put it into a new root.
    msg::removeFromSuperview(l);
    auto* bytes = static_cast<const uint8_t*>(CGBitmapContextGetData(canvas.context));
    // Copies the pixels out, because the canvas releases its context on return.
    return std::vector<uint8_t>(bytes, bytes + 300 * 150 * 4);
  };
  struct State {
    const char* text;
    double red, width;
    int64_t alignment;
    CGPoint at;
  };
  id kept = label(CGRectMake(0, 0, 80, 30), "", msg::systemFontOfSize(UIFont, 14));
  // The steps are an unchanged repeat, a new colour, a new position, a new width with a new
  // alignment, and a new text. The position matters within a pixel: at scale 3, x 1.5 is 4.5
  // pixels, so a drawing kept from x 1 would not match.
  for (const State& state : {State{"Kept", 1, 80, 0, {1, 2}}, State{"Kept", 1, 80, 0, {1, 2}},
                             State{"Kept", 0, 80, 0, {1, 2}}, State{"Kept", 0, 80, 0, {1.5, 2.25}},
                             State{"Kept", 0, 60, 1, {1.5, 2.25}}, State{"Changed", 0, 60, 1, {1.5, 2.25}}}) {
    id colour = msg::colorWithRed_green_blue_alpha(UIColor, state.red, 1, 1, 1);
    msg::setText(kept, fnd::string(state.text));
    msg::setTextColor(kept, colour);
    msg::setTextAlignment(kept, state.alignment);
    msg::setFrame(kept, CGRectMake(0, 0, state.width, 30));
    // A label with no earlier drawing, given the same state, shows what the kept one must look
    // like.
    id fresh = label(CGRectMake(0, 0, state.width, 30), state.text, msg::systemFontOfSize(UIFont, 14));
    msg::setTextColor(fresh, colour);
    msg::setTextAlignment(fresh, state.alignment);
    EXPECT_TRUE(render(kept, state.at) == render(fresh, state.at))
        << state.text << " red " << state.red << " at " << state.at.x << "," << state.at.y;
  }
}

// Not in the fixture: fontconfig must first start in the child, with a configuration that has no fonts.
TEST(TextFonts, AMissingSystemFontIsOneErrorNamingItsPackage) {
  // This style runs the test binary afresh for the child, so fontconfig has not been started there
  // when FONTCONFIG_FILE is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs only in the child, so the changed environment never reaches the other tests.
  // The child must exit with code 1 and print the message to standard error; returning from the
  // block would fail the test.
  EXPECT_EXIT(
      {
        // A fontconfig that knows no fonts at all.
        std::string config = ::testing::TempDir() + "/no-fonts.conf";
        FILE* f = std::fopen(config.c_str(), "w");
        std::fputs("<?xml version=\"1.0\"?><fontconfig></fontconfig>\n", f);
        std::fclose(f);
        setenv("FONTCONFIG_FILE", config.c_str(), 1);
        msg::systemFontOfSize(UIFont, 17);
      },
      ::testing::ExitedWithCode(1), "not installed: install Debian's package fonts-inter");
}

}  // namespace
