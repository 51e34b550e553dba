// Text: fontconfig finds the faces, HarfBuzz shapes, FreeType rasterises into pixman's glyph cache, and
// pixman composites the cached coverage.
#include "text.h"

#include <fontconfig/fontconfig.h>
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
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "base/never_destroyed.h"
#include "device/files.h"
#include "device/paths.h"
#include "uikit/UIKit.h"

namespace ui::text {

struct Face {
  std::vector<uint8_t> file;  // the font file's bytes, which the FreeType face and the HarfBuzz font read
  FT_Face ft = nullptr;       // under the lock
  int64_t ftSize = 0;         // the size FreeType is set to now, in 1/64 pixel
  hb_font_t* hb = nullptr;    // under the lock
  double unitsPerEm = 1000, ascender = 0, descender = 0, height = 0;
};

namespace {

// What fontconfig listed for a family, kept in the device root: setting fontconfig up reads and parses its
// whole configuration, about 3 ms per family at every start of every app, for a list that changes only
// when fonts are installed. The file holds the list and what it was made from: the modification times of
// fontconfig's configuration and of each listed font's folder (installing or removing a font changes its
// folder's), and each font file's size and modification time. When any of them differs, or the file is
// not one this code wrote, fontconfig is asked again. The list is outside input (a tweak may write in the
// device root): a face it names must be a regular file beneath one of the font folders fontconfig named
// (listed too, none inside the device root), or the list is made again; and faces are read as regular files
// of bounded size without waiting (a FIFO named there once held SpringBoard's start for good).
//   vitreo-faces 2
//   folder PATH                         (each font folder fontconfig names)
//   stamp SECONDS NANOSECONDS PATH      (one for each configuration file or folder, and font folder)
//   face WEIGHT INDEX SIZE SECONDS NANOSECONDS PATH
constexpr const char* kFaceListFolder = "/var/mobile/Library/Caches/com.apple.UIKit/Fonts/";
constexpr const char* kFaceListHeader = "vitreo-faces 2";
// Larger than any face of the system font (Inter's are about 300 KB).
constexpr size_t kMaxFontBytes = size_t(64) << 20;
const char* const kFontconfigFiles[] = {"/etc/fonts/fonts.conf", "/etc/fonts/conf.d"};

struct Stamp {
  long long seconds = -1, nanoseconds = -1, size = -1;
};

Stamp stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

bool regularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether `path` (absolute) lies beneath `folder` (absolute), lexically: neither climbs with "..".
bool beneath(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (!path.is_absolute() || !folder.is_absolute() || path.lexically_normal() != path ||
      folder.lexically_normal() != folder)
    return false;
  auto inside = path.lexically_relative(folder);
  return !inside.empty() && *inside.begin() != ".." && inside != ".";
}

// The host path of a family's list; empty without a device root or for a name that is no plain file name.
std::filesystem::path faceListPath(const std::string& family) {
  if (device::root().empty() || family.empty() || family[0] == '.' ||
      family.find_first_of("/\n") != std::string::npos)
    return {};
  return device::hostPath(kFaceListFolder + family + ".faces");
}

}  // namespace

std::string faceListText(const std::map<int, FaceFile>& faces, const std::vector<std::string>& folders) {
  std::string text = std::string(kFaceListHeader) + "\n";
  for (const std::string& folder : folders) text += "folder " + folder + "\n";
  std::vector<std::string> stamped(std::begin(kFontconfigFiles), std::end(kFontconfigFiles));
  for (const auto& [weight, face] : faces) {
    std::string folder = std::filesystem::path(face.file).parent_path().string();
    if (std::find(stamped.begin(), stamped.end(), folder) == stamped.end()) stamped.push_back(folder);
  }
  for (const std::string& path : stamped) {
    Stamp s = stampOf(path);
    text += "stamp " + std::to_string(s.seconds) + " " + std::to_string(s.nanoseconds) + " " + path + "\n";
  }
  for (const auto& [weight, face] : faces) {
    Stamp s = stampOf(face.file);
    text += "face " + std::to_string(weight) + " " + std::to_string(face.index) + " " +
            std::to_string(s.size) + " " + std::to_string(s.seconds) + " " + std::to_string(s.nanoseconds) +
            " " + face.file + "\n";
  }
  // The last line, so that a list cut at a line's end is not taken for one with fewer faces.
  return text + "end\n";
}

std::optional<std::map<int, FaceFile>> readFaceList(const std::filesystem::path& path) {
  auto bytes = device::readFileBounded(path, 64 * 1024);
  if (!bytes) return std::nullopt;
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string line;
  if (!std::getline(in, line) || line != kFaceListHeader) return std::nullopt;
  std::map<int, FaceFile> faces;
  std::vector<std::filesystem::path> folders;
  const std::filesystem::path root = device::root();
  bool ended = false;
  while (!ended && std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      continue;
    }
    if (line.starts_with("folder ")) {
      std::filesystem::path folder = line.substr(7);
      if (!folder.is_absolute() || folder.lexically_normal() != folder || !faces.empty() ||
          (!root.empty() && (folder == root || beneath(folder, root))))
        return std::nullopt;
      folders.push_back(std::move(folder));
      continue;
    }
    std::istringstream fields(line);
    std::string kind, file;
    long long weight = 0, index = 0, size = -1, seconds = 0, nanoseconds = 0;
    fields >> kind;
    if (kind == "stamp")
      fields >> seconds >> nanoseconds;
    else if (kind == "face")
      fields >> weight >> index >> size >> seconds >> nanoseconds;
    else
      return std::nullopt;
    fields.get();  // the space before the path, which may hold spaces itself
    if (!fields || !std::getline(fields, file) || file.empty() || file[0] != '/') return std::nullopt;
    Stamp now = stampOf(file);
    if (now.seconds != seconds || now.nanoseconds != nanoseconds || (kind == "face" && now.size != size))
      return std::nullopt;
    if (kind == "face") {
      if (!regularFile(file) || std::none_of(folders.begin(), folders.end(),
                                             [&](const auto& folder) { return beneath(file, folder); }))
        return std::nullopt;
      faces.emplace(int(weight), FaceFile{file, int(index)});
    }
  }
  if (!ended || faces.empty() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return faces;
}

namespace {

// The package that installs the system font.
constexpr const char* kFontPackage = "fonts-inter";

struct Library {
  Library() {
    if (FT_Init_FreeType(&ft) != 0) ft = nullptr;
    glyphs = pixman_glyph_cache_create();
  }
  FT_Library ft = nullptr;
  pixman_glyph_cache_t* glyphs = nullptr;
  std::map<std::pair<std::string, int>, std::unique_ptr<Face>> faces;  // by family and OpenType weight
  std::map<std::string, std::map<int, FaceFile>> families;             // what fontconfig lists
  // Keys of sized faces for the glyph cache: the addresses of these entries, which never move.
  std::map<std::pair<const Face*, int64_t>, char> sizes;
};

std::mutex& textLock() {
  static base::NeverDestroyed<std::mutex> lock;
  return *lock;
}

// Under textLock. Kept for the life of the process, like the faces it loads.
Library& library() {
  static base::NeverDestroyed<Library> library;
  return *library;
}

// Without its system font no screen can be drawn as it should look: one message naming the package, and the
// process ends, rather than text in another face or in boxes.
[[noreturn]] void fontMissing(const std::string& family, int weight) {
  std::fflush(nullptr);
  std::fprintf(stderr, "vitreo: the font \"%s\" (weight %d) is not installed: install Debian's package %s\n",
               family.c_str(), weight, kFontPackage);
  std::fflush(stderr);
  std::_Exit(1);
}

// The OpenType weight (100...900) of the static face nearest to a platform weight, in the same order: ultra
// light is the thinnest face, black the heaviest.
int openTypeWeight(double weight) {
  static constexpr std::pair<double, int> kWeights[] = {
      {UIFontWeightUltraLight, 100}, {UIFontWeightThin, 200},   {UIFontWeightLight, 300},
      {UIFontWeightRegular, 400},    {UIFontWeightMedium, 500}, {UIFontWeightSemibold, 600},
      {UIFontWeightBold, 700},       {UIFontWeightHeavy, 800},  {UIFontWeightBlack, 900}};
  if (!std::isfinite(weight)) return 400;
  const auto* nearest = std::min_element(std::begin(kWeights), std::end(kWeights), [&](auto& x, auto& y) {
    return std::abs(x.first - weight) < std::abs(y.first - weight);
  });
  return nearest->second;
}

// The upright faces of a family: file and index by fontconfig weight. Fontconfig is asked once per family
// and device (see above) and then shut down again, so that it keeps no state (its configuration holds on
// to memory it never frees). Under textLock.
// `kept` false skips the kept list, for a face of it that would not load.
const std::map<int, FaceFile>& installedFaces(Library& lib, const std::string& family, bool kept = true) {
  auto known = lib.families.find(family);
  if (known != lib.families.end()) return known->second;
  std::map<int, FaceFile>& faces = lib.families[family];
  const std::filesystem::path listPath = faceListPath(family);
  if (!listPath.empty() && kept)
    if (auto listed = readFaceList(listPath)) return faces = std::move(*listed);
  if (!FcInit()) return faces;
  FcPattern* wanted = FcPatternCreate();
  FcPatternAddString(wanted, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(wanted, FC_SLANT, FC_SLANT_ROMAN);
  FcObjectSet* fields = FcObjectSetBuild(FC_WEIGHT, FC_FILE, FC_INDEX, nullptr);
  std::vector<std::string> folders;
  if (FcStrList* dirs = FcConfigGetFontDirs(nullptr)) {
    while (FcChar8* dir = FcStrListNext(dirs)) folders.emplace_back(reinterpret_cast<const char*>(dir));
    FcStrListDone(dirs);
  }
  if (FcFontSet* found = FcFontList(nullptr, wanted, fields)) {
    for (int i = 0; i < found->nfont; ++i) {
      int weight = -1, index = 0;
      FcChar8* file = nullptr;
      if (FcPatternGetInteger(found->fonts[i], FC_WEIGHT, 0, &weight) == FcResultMatch &&
          FcPatternGetString(found->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(found->fonts[i], FC_INDEX, 0, &index);
        faces.emplace(weight, FaceFile{reinterpret_cast<const char*>(file), index});
      }
    }
    FcFontSetDestroy(found);
  }
  FcObjectSetDestroy(fields);
  FcPatternDestroy(wanted);
  FcFini();
  if (!listPath.empty() && !faces.empty()) {
    // A list that cannot be kept costs the next start fontconfig's set-up, nothing more.
    const std::string text = faceListText(faces, folders);
    // Not waited onto the disk: a list a crash cuts short does not parse and goes back to fontconfig.
    (void)device::writeFileAtomically(
        listPath, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644,
        /*durable=*/false);
  }
  return faces;
}

// Loads the face of `family` at OpenType `weight`, upright; under textLock.
std::unique_ptr<Face> load(Library& lib, const std::string& family, int weight, bool kept = true) {
  if (!lib.ft || !lib.glyphs) fontMissing(family, weight);
  const auto& faces = installedFaces(lib, family, kept);
  auto found = faces.find(FcWeightFromOpenType(weight));
  std::string file = found != faces.end() ? found->second.file : std::string();
  int index = found != faces.end() ? found->second.index : 0;
  if (file.empty()) fontMissing(family, weight);

  // Read as a regular file of bounded size, without waiting: never a FIFO or a device by that name.
  auto face = std::make_unique<Face>();
  auto bytes = device::readFileBounded(file, kMaxFontBytes);
  if (bytes && bytes->size() <= kMaxFontBytes) face->file = std::move(*bytes);
  if (face->file.empty() ||
      FT_New_Memory_Face(lib.ft, face->file.data(), FT_Long(face->file.size()), index, &face->ft) != 0 ||
      !FT_IS_SCALABLE(face->ft)) {
    if (face->ft) FT_Done_Face(face->ft);
    // A kept list that names what is no font: fontconfig is asked, and the list is written anew.
    if (kept && !faceListPath(family).empty()) {
      lib.families.erase(family);
      return load(lib, family, weight, false);
    }
    fontMissing(family, weight);
  }
  hb_blob_t* blob =
      hb_blob_create_or_fail(reinterpret_cast<const char*>(face->file.data()), unsigned(face->file.size()),
                             HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  if (!blob) fontMissing(family, weight);
  hb_face_t* hbFace = hb_face_create(blob, unsigned(index));
  face->hb = hb_font_create(hbFace);  // scaled in font units: shaping is exact at every size
  hb_font_make_immutable(face->hb);
  hb_face_destroy(hbFace);
  hb_blob_destroy(blob);
  face->unitsPerEm = face->ft->units_per_EM;
  face->ascender = face->ft->ascender;
  face->descender = face->ft->descender;
  face->height = face->ft->height;
  return face;
}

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
  std::lock_guard lock(textLock());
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

const Face& faceNamed(const std::string& family, double weight) {
  int w = openTypeWeight(weight);
  std::lock_guard lock(textLock());
  Library& lib = library();
  auto& face = lib.faces[{family, w}];
  if (!face) face = load(lib, family, w);
  return *face;
}

const Face& systemFace(double pointSize, double weight) {
  // The display cut is drawn for large sizes, with tighter spacing and finer detail.
  return faceNamed(pointSize >= 28 ? "Inter Display" : "Inter", weight);
}

Metrics metrics(const Face& face, double pointSize) {
  double k = pointSize / face.unitsPerEm;
  return {face.ascender * k, face.descender * k, face.height * k};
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

// The cached coverage of a glyph at a size and a quarter-pixel phase, rasterised on first use. Under
// textLock with the cache frozen.
const void* glyphImage(Library& lib, Face& face, int64_t size, uint32_t index, int phase) {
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
    std::lock_guard lock(textLock());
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
