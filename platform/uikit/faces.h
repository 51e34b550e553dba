// What the text code shares between finding and loading faces (fonts.cpp) and shaping and drawing with them
// (text.cpp): the loaded face, and the one library of faces and glyphs with the lock it is used under.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <pixman.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "text.h"

namespace ui::text {

struct Face {
  std::vector<uint8_t> file;  // the font file's bytes, which the FreeType face and the HarfBuzz font read
  FT_Face ft = nullptr;       // under the lock
  int64_t ftSize = 0;         // the size FreeType is set to now, in 1/64 pixel
  hb_font_t* hb = nullptr;    // under the lock
  double unitsPerEm = 1000, ascender = 0, descender = 0, height = 0;
};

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

// The lock over the library, FreeType and HarfBuzz state.
base::Mutex& textLock();
// Kept for the life of the process, like the faces it loads.
Library& library() VITREO_REQUIRES(textLock());

}  // namespace ui::text
