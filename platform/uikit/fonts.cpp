// Faces: fontconfig finds a family's files (its answer kept in the device root), FreeType and HarfBuzz load
// them, and the library keeps each face for the life of the process.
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
#include <optional>
#include <sstream>
#include <utility>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "device/files.h"
#include "device/paths.h"
#include "faces.h"
#include "text.h"
#include "uikit/UIKit.h"

namespace ui::text {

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
// to memory it never frees). `kept` false skips the kept list, for a face of it that would not load.
const std::map<int, FaceFile>& installedFaces(Library& lib, const std::string& family, bool kept = true)
    VITREO_REQUIRES(textLock()) {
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

// Loads the face of `family` at OpenType `weight`, upright.
std::unique_ptr<Face> load(Library& lib, const std::string& family, int weight, bool kept = true)
    VITREO_REQUIRES(textLock()) {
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

}  // namespace

base::Mutex& textLock() {
  static base::NeverDestroyed<base::Mutex> lock;
  return *lock;
}

Library& library() {
  static base::NeverDestroyed<Library> library;
  return *library;
}

const Face& faceNamed(const std::string& family, double weight) {
  int w = openTypeWeight(weight);
  base::MutexLock lock(textLock());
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

}  // namespace ui::text
