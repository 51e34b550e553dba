// SpringBoard's pictures kept in the device root: the wallpaper, the icons, the dock's backdrop and the lock
// screen's platters are the same on every start of a device, so the first start draws them and writes each
// to a file of the device's cache folder (kCacheFolder), and every later start maps the pixels back
// (cg::mappedBitmap) instead of drawing them again: no copy and no fresh zeroed pages, which cost more than
// the drawing.
//
// A file is a small header and the raw pixels (cg/bitmap.h's a8b8g8r8, rows top to bottom):
//   "VTROPIX\n", then little-endian uint32 format version, width, height, flags (1: opaque), then the
//   uint64 key, zeros up to byte 16384, then 4 × width × height bytes (on a page of their own).
// The key is a digest of the build of this library (its GNU build ID) and of what the picture is drawn from
// (its name, its size and the caller's parameters), so a picture of another build, size or colour is never
// taken for this one. A file that is missing, cut short, longer, of another version or key, or that cannot
// be read is drawn again and written anew. A drawn picture is written on a thread of its own, so that the
// start does not wait for the file system, and atomically: a reader, or a start after one that was killed
// while writing, sees the old file, none, or the whole new one. Paths are resolved beneath the device root
// like every device path, so a link out of the root is neither read nor written through. Without a device
// root or a build ID, or when the cache cannot be written, pictures are simply drawn. Since the pixels stay
// mapped, a file must not be cut in place while SpringBoard runs; the cache's only writer replaces files by
// renaming. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cg/bitmap.h"

namespace springboard {

inline constexpr std::string_view kCacheFolder = "/var/mobile/Library/Caches/com.apple.springboard/Pictures/";

// Mixes values into a key (FNV-1a over their bytes).
class PictureKey {
 public:
  PictureKey& add(std::string_view bytes);
  PictureKey& add(double value);
  PictureKey& add(int64_t value);
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

// The picture `draw` makes, `width` × `height` pixels; `key` holds what else it is drawn from. `opaque` is
// what the picture says of itself and is kept with it.
struct CachedPicture {
  std::shared_ptr<const cg::Bitmap> pixels;
  bool fromCache = false;  // read back rather than drawn
};
CachedPicture cachedPicture(std::string_view name, const PictureKey& key, int width, int height, bool opaque,
                            const std::function<cg::Bitmap()>& draw);

// Waits until every picture drawn so far has been written to the cache (or given up on); they are written
// on a thread of their own while the caller goes on, and at the latest at the process's exit.
void finishPictureWrites();

// The host path of a picture's cache file; empty without a device root or when it would leave the root.
std::string pictureCachePath(std::string_view name);

}  // namespace springboard
