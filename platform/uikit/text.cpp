// Text: HarfBuzz shapes with the faces fonts.cpp finds and loads, FreeType rasterises into pixman's glyph
// cache, and pixman composites the cached coverage.
#include "text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>
#include <pixman.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "device/files.h"
#include "device/paths.h"
#include "faces.h"
#include "uikit/UIKit.h"

namespace ui::text {

namespace {

// HarfBuzz's glyphs for one run of text, with advances and offsets in points.
struct Shaped {
  struct Glyph {
    uint32_t index;
    uint32_t cluster;  // byte offset of the character it starts from
    double advance, dx, dy;
  };
  std::vector<Glyph> glyphs;
};

Shaped shape(const std::string& text, const Style& style) {
  Shaped out;
  if (text.empty()) return out;
  // HarfBuzz fills its tables on first use with lock-free publication; under the lock, every thread sees
  // them whole.
  base::MutexLock lock(textLock());
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.data(), int(text.size()), 0, int(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_feature_t tabular{HB_TAG('t', 'n', 'u', 'm'), 1, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END};
  hb_shape(style.face->hb, buffer, style.tabularFigures ? &tabular : nullptr, style.tabularFigures ? 1 : 0);
  unsigned count = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, nullptr);
  double k = style.pointSize / style.face->unitsPerEm;
  out.glyphs.reserve(count);
  for (unsigned i = 0; i < count; ++i)
    out.glyphs.push_back({info[i].codepoint, info[i].cluster, position[i].x_advance * k,
                          position[i].x_offset * k, -position[i].y_offset * k});
  hb_buffer_destroy(buffer);
  return out;
}

// A character (cluster) of shaped text: its bytes, its glyphs and its advance.
struct Unit {
  size_t begin, end;
  size_t firstGlyph, endGlyph;
  double advance;
  bool space;
};

std::vector<Unit> units(const std::string& text, const Shaped& shaped) {
  std::vector<Unit> out;
  const auto& g = shaped.glyphs;
  for (size_t i = 0; i < g.size();) {
    size_t j = i;
    double advance = 0;
    while (j < g.size() && g[j].cluster == g[i].cluster) advance += g[j++].advance;
    size_t begin = g[i].cluster;
    out.push_back({begin, 0, i, j, advance, text[begin] == ' ' || text[begin] == '\t'});
    i = j;
  }
  // Clusters come in text order for left-to-right text; a character ends where the next begins.
  std::sort(out.begin(), out.end(), [](const Unit& a, const Unit& b) { return a.begin < b.begin; });
  for (size_t i = 0; i < out.size(); ++i) out[i].end = i + 1 < out.size() ? out[i + 1].begin : text.size();
  return out;
}

// The line of units [from, to) of shaped text, trailing spaces left out when `trim`.
Line lineOf(const std::string& text, const Shaped& shaped, const std::vector<Unit>& u, size_t from, size_t to,
            bool trim) {
  while (trim && to > from && u[to - 1].space) --to;
  Line line;
  if (from >= to) return line;
  line.text = text.substr(u[from].begin, u[to - 1].end - u[from].begin);
  double pen = 0;
  for (size_t i = from; i < to; ++i)
    for (size_t j = u[i].firstGlyph; j < u[i].endGlyph; ++j) {
      const Shaped::Glyph& g = shaped.glyphs[j];
      line.glyphs.push_back({g.index, pen + g.dx, g.dy});
      pen += g.advance;
    }
  line.width = pen;
  return line;
}

Line wholeLine(const std::string& text, const Style& style) {
  Shaped shaped = shape(text, style);
  std::vector<Unit> u = units(text, shaped);
  return lineOf(text, shaped, u, 0, u.size(), false);
}

bool fitsIn(double width, double available) {
  return width <= available + 1e-9;
}

std::string trimmedRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// The widest prefix of `text` (whole characters, trailing spaces left out) that fits `available` with "…".
Line truncated(const std::string& text, const Style& style, double available) {
  static const std::string kEllipsis = "\xE2\x80\xA6";
  std::vector<Unit> u = units(text, shape(text, style));
  auto candidate = [&](size_t count) {
    return trimmedRight(text.substr(0, count < u.size() ? u[count].begin : text.size())) + kEllipsis;
  };
  // The widest count of characters whose candidate fits; none fitting still shows the ellipsis.
  size_t lo = 0, hi = u.size();
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (fitsIn(width(candidate(mid), style), available))
      lo = mid;
    else
      hi = mid - 1;
  }
  return wholeLine(candidate(lo), style);
}

}  // namespace

double width(const std::string& text, const Style& style) {
  double sum = 0;
  for (const auto& g : shape(text, style).glyphs) sum += g.advance;
  return sum;
}

std::vector<Line> layout(const std::string& text, const Style& style, double width, int64_t lines) {
  std::vector<Line> out;
  if (text.empty()) return out;
  if (lines == 1) {
    std::string one = text;
    std::replace(one.begin(), one.end(), '\n', ' ');
    Line line = wholeLine(one, style);
    out.push_back(fitsIn(line.width, width) ? std::move(line) : truncated(one, style, width));
    return out;
  }
  std::vector<size_t> starts;  // where each line begins in `text`, for truncating the last one allowed
  for (size_t paragraph = 0; paragraph <= text.size();) {
    size_t end = std::min(text.find('\n', paragraph), text.size());
    std::string part = text.substr(paragraph, end - paragraph);
    Shaped shaped = shape(part, style);
    std::vector<Unit> u = units(part, shaped);
    size_t start = 0;
    if (u.empty()) starts.push_back(paragraph), out.emplace_back();
    while (start < u.size()) {
      // Fill the line with characters; past the edge, break after the last space, or before the character
      // that overflows when the line holds a single word.
      double pen = 0;
      size_t i = start, breakAt = 0;
      bool broke = false;
      for (; i < u.size(); ++i) {
        if (u[i].space) {
          if (i > start && !u[i - 1].space) breakAt = i;
        } else if (i > start && !fitsIn(pen + u[i].advance, width)) {
          broke = true;
          break;
        }
        pen += u[i].advance;
      }
      size_t lineEnd = broke && breakAt > start ? breakAt : i;
      starts.push_back(paragraph + u[start].begin);
      out.push_back(lineOf(part, shaped, u, start, lineEnd, true));
      start = lineEnd;
      while (start < u.size() && u[start].space && broke) ++start;
    }
    paragraph = end + 1;
  }
  if (lines > 0 && out.size() > size_t(lines)) {
    std::string rest = text.substr(starts[size_t(lines) - 1]);
    std::replace(rest.begin(), rest.end(), '\n', ' ');
    out.resize(size_t(lines));
    out.back() = truncated(rest, style, width);
  }
  return out;
}

namespace {

double unitValue(double v) {
  return v >= 0 ? std::min(v, 1.0) : 0.0;  // NaN goes to 0
}

// The cached coverage of a glyph at a size and a quarter-pixel phase, rasterised on first use. With the
// cache frozen.
const void* glyphImage(Library& lib, Face& face, int64_t size, uint32_t index, int phase)
    VITREO_REQUIRES(textLock()) {
  void* fontKey = &lib.sizes[{&face, size}];
  // Keys are never null.
  auto* glyphKey = reinterpret_cast<void*>((uintptr_t(index) << 2 | uintptr_t(phase)) + 1);
  if (const void* cached = pixman_glyph_cache_lookup(lib.glyphs, fontKey, glyphKey)) return cached;
  if (face.ftSize != size) {
    FT_Set_Char_Size(face.ft, 0, FT_F26Dot6(size), 72, 72);
    face.ftSize = size;
  }
  int left = 0, top = 0, w = 0, h = 0;
  FT_GlyphSlot slot = face.ft->glyph;
  bool drawn = FT_Load_Glyph(face.ft, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
  if (drawn && slot->format == FT_GLYPH_FORMAT_OUTLINE) FT_Outline_Translate(&slot->outline, phase * 16, 0);
  drawn = drawn && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 &&
          slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
  if (drawn)
    left = slot->bitmap_left, top = slot->bitmap_top, w = int(slot->bitmap.width), h = int(slot->bitmap.rows);
  // A glyph without ink (a space) is kept as one clear pixel, so that it is looked up like any other.
  pixman_image_t* image = pixman_image_create_bits(PIXMAN_a8, std::max(w, 1), std::max(h, 1), nullptr, 0);
  if (!image) return nullptr;
  if (w > 0 && h > 0) {
    auto* bits = reinterpret_cast<uint8_t*>(pixman_image_get_data(image));
    int stride = pixman_image_get_stride(image);
    for (int y = 0; y < h; ++y)
      std::memcpy(bits + size_t(y) * size_t(stride), slot->bitmap.buffer + ptrdiff_t(y) * slot->bitmap.pitch,
                  size_t(w));
  }
  const void* glyph = pixman_glyph_cache_insert(lib.glyphs, fontKey, glyphKey, -left, top, image);
  pixman_image_unref(image);
  return glyph;
}

}  // namespace

bool Drawn::sameAs(const Drawn& o) const {
  return direct == o.direct && scale == o.scale && phaseX == o.phaseX && fractionY == o.fractionY &&
         colour == o.colour && alignment == o.alignment && box.width == o.box.width &&
         box.height == o.box.height;
}

void draw(cg::Context& context, CGRect box, const std::vector<Line>& lines, const Style& style,
          int64_t alignment, cg::RGBA colour, double alpha, Drawn* keep) {
  double opacity = unitValue(alpha), ink = unitValue(colour.a);
  if (lines.empty() || opacity <= 0 || ink <= 0) return;
  // The box's corner to memory pixels (x right, y down from the top row).
  const cg::Affine& ctm = context.ctm();
  cg::Affine m = cg::Affine{ctm.a, -ctm.b, ctm.c, -ctm.d, ctm.tx, context.height() - ctm.ty}.after(
      cg::Affine{1, 0, 0, 1, box.origin.x, box.origin.y});
  // Upright and unturned, glyphs go straight onto memory pixels; otherwise they are rasterised in the box's
  // own pixels at the transform's scale and drawn through it like a picture.
  bool direct = m.b == 0 && m.c == 0 && m.a > 0 && m.d > 0 && std::abs(m.a - m.d) <= 1e-9 * m.a;
  double scale = direct ? m.a : std::sqrt(std::abs(m.a * m.d - m.b * m.c));
  if (!std::isfinite(scale) || !(scale > 0)) return;
  if (direct && !(std::abs(m.tx) < 1e9 && std::abs(m.ty) < 1e9)) return;
  // Glyphs are placed from a whole pixel; what remains of the corner's position (across in quarters, as
  // the glyphs are) goes with them, and a drawing at the same remainders looks the same anywhere.
  double baseX = direct ? std::floor(m.tx) : 0, baseY = direct ? std::floor(m.ty) : 0;
  Drawn now{direct,
            scale,
            direct ? std::round((m.tx - baseX) * 4) / 4 : 0,
            direct ? m.ty - baseY : 0,
            colour,
            alignment,
            box.size,
            {},
            0,
            0};
  auto put = [&](const Drawn& d) {
    cg::Affine saved = context.ctm();
    if (direct) {
      // User space is memory space here, so the picture's row 0 lands on its top row.
      context.setCTM(cg::Affine{1, 0, 0, -1, 0, double(context.height())});
    } else {
      context.translate(box.origin.x, box.origin.y);
      context.scale(1 / scale, 1 / scale);
    }
    context.drawImage(CGRectMake(baseX + d.x, baseY + d.y, d.picture->width(), d.picture->height()),
                      *d.picture, opacity);
    context.setCTM(saved);
  };
  if (keep && keep->picture && keep->sameAs(now)) return put(*keep);

  int64_t size = std::llround(style.pointSize * scale * 64);
  if (size <= 0 || size > (int64_t(1) << 24)) return;
  Metrics metric = metrics(*style.face, style.pointSize);
  double top = (box.size.height - double(lines.size()) * metric.lineHeight) / 2;
  struct Placed {
    uint32_t index;
    int phase, x, y;
  };
  std::vector<Placed> placed;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    double x0 = alignment == NSTextAlignmentCenter  ? (box.size.width - line.width) / 2
                : alignment == NSTextAlignmentRight ? box.size.width - line.width
                                                    : 0;
    double baseline =
        std::round(now.fractionY + scale * (top + double(i) * metric.lineHeight + metric.ascender));
    for (const Line::Glyph& g : line.glyphs) {
      double quarters = std::round((now.phaseX + scale * (x0 + g.x)) * 4);
      if (!(std::abs(quarters) < 1e9 && std::abs(baseline) < 1e9)) continue;
      auto q = int64_t(quarters);
      int64_t whole = q >= 0 ? q / 4 : -((-q + 3) / 4);
      placed.push_back({g.index, int(q - whole * 4), int(whole), int(baseline + std::round(scale * g.y))});
    }
  }
  if (placed.empty()) return;

  cg::Bitmap pixels;
  pixman_box32_t extents{};
  bool clipped = false;
  {
    base::MutexLock lock(textLock());
    Library& lib = library();
    Face& face = const_cast<Face&>(*style.face);
    pixman_glyph_cache_freeze(lib.glyphs);
    std::vector<pixman_glyph_t> glyphs;
    glyphs.reserve(placed.size());
    for (const Placed& p : placed)
      if (const void* image = glyphImage(lib, face, size, p.index, p.phase))
        glyphs.push_back({p.x, p.y, image});
    pixman_glyph_get_extents(lib.glyphs, int(glyphs.size()), glyphs.data(), &extents);
    if (direct) {
      // Only what the clip lets through is drawn (and then not kept).
      cg::PixelBox clip = context.clipBox();
      pixman_box32_t visible{
          std::max(extents.x1, int(clip.x0 - baseX)), std::max(extents.y1, int(clip.y0 - baseY)),
          std::min(extents.x2, int(clip.x1 - baseX)), std::min(extents.y2, int(clip.y1 - baseY))};
      clipped = visible.x1 != extents.x1 || visible.y1 != extents.y1 || visible.x2 != extents.x2 ||
                visible.y2 != extents.y2;
      extents = visible;
    }
    int w = extents.x2 - extents.x1, h = extents.y2 - extents.y1;
    if (!glyphs.empty() && w > 0 && h > 0 && int64_t(w) * h <= (int64_t(1) << 24)) {
      pixels = cg::Bitmap(w, h);
      auto* bits = reinterpret_cast<uint32_t*>(pixels.pixels.data());
      pixman_image_t* target =
          pixman_image_create_bits(PIXMAN_a8b8g8r8, w, h, bits, int(pixels.bytesPerRow()));
      auto channel = [&](double v) { return uint16_t(std::lround(unitValue(v) * ink * 65535)); };
      pixman_color_t c{channel(colour.r), channel(colour.g), channel(colour.b),
                       uint16_t(std::lround(ink * 65535))};
      pixman_image_t* fill = pixman_image_create_solid_fill(&c);
      if (target && fill)
        pixman_composite_glyphs(PIXMAN_OP_OVER, fill, target, PIXMAN_a8, 0, 0, extents.x1, extents.y1, 0, 0,
                                w, h, lib.glyphs, int(glyphs.size()), glyphs.data());
      if (fill) pixman_image_unref(fill);
      if (target) pixman_image_unref(target);
    }
    pixman_glyph_cache_thaw(lib.glyphs);
  }
  if (pixels.width == 0) return;
  now.picture = objc::make<cg::Image>(std::move(pixels));
  now.x = extents.x1, now.y = extents.y1;
  put(now);
  if (keep && !clipped) *keep = std::move(now);
}

}  // namespace ui::text
