// SpringBoard's pictures cached in the device root.
#include "picture_cache.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_safety.h"
#include "device/files.h"
#include "device/paths.h"

namespace springboard {

namespace {

constexpr char kMagic[8] = {'V', 'T', 'R', 'O', 'P', 'I', 'X', '\n'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 8 + 4 * 4 + 8;
// The pixels start on a page of their own (for pages of up to 16 KiB), so that they can be mapped.
constexpr size_t kPixelsAt = 16384;

struct Header {
  uint32_t version, width, height, flags;
  uint64_t key;
  friend bool operator==(const Header&, const Header&) = default;
};

void put32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (8 * k));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether `object`'s first loaded segment starts at `base` (where dladdr says an object begins).
bool startsAt(const dl_phdr_info& object, const void* base) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object.dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && segment.p_offset == 0)
      return reinterpret_cast<const void*>(object.dlpi_addr + segment.p_vaddr) == base;
  }
  return false;
}

// The GNU build ID among `object`'s notes; empty without one.
std::string gnuBuildId(const dl_phdr_info& object) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object.dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    auto* p = reinterpret_cast<const uint8_t*>(object.dlpi_addr + segment.p_vaddr);
    const uint8_t* const end = p + segment.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const uint8_t* name = p + sizeof(ElfW(Nhdr));
      const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
      if (desc + note->n_descsz > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
        return std::string(reinterpret_cast<const char*>(desc), note->n_descsz);
      p = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return {};
}

// The GNU build ID of the object this function is in: a new build of the pictures' code has a new one.
std::string_view buildIdentity() {
  static const std::string identity = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&buildIdentity), &info) || !info.dli_fbase) return std::string();
    struct Search {
      const void* base;
      std::string found;
    } search{info.dli_fbase, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
          auto* s = static_cast<Search*>(data);
          if (!startsAt(*object, s->base)) return 0;
          s->found = gnuBuildId(*object);
          return 1;
        },
        &search);
    return search.found;
  }();
  return identity;
}

uint64_t fullKey(std::string_view name, const PictureKey& key, int width, int height, bool opaque) {
  PictureKey k;
  k.add(buildIdentity()).add(name).add(int64_t(width)).add(int64_t(height)).add(int64_t(opaque));
  k.add(int64_t(key.value()));
  return k.value();
}

// The pixels of a cache file that is exactly what is wanted, read in one go; nothing otherwise.
std::shared_ptr<const cg::Bitmap> readPicture(const std::string& path, const Header& wanted) {
  // Beneath the device root in one step: a folder of the cache swapped for a link leads nowhere else.
  const int fd = device::openHostFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::shared_ptr<cg::Bitmap> pixels;
  struct stat info {};
  const size_t bytes = size_t(wanted.width) * wanted.height * 4;
  uint8_t header[kHeaderBytes];
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && size_t(info.st_size) == kPixelsAt + bytes &&
      ::pread(fd, header, kHeaderBytes, 0) == ssize_t(kHeaderBytes) && std::memcmp(header, kMagic, 8) == 0 &&
      get32(header + 8) == wanted.version && get32(header + 12) == wanted.width &&
      get32(header + 16) == wanted.height && get32(header + 20) == wanted.flags &&
      (uint64_t(get32(header + 24)) | uint64_t(get32(header + 28)) << 32) == wanted.key) {
    if (auto mapped = cg::mappedBitmap(fd, long(kPixelsAt), int(wanted.width), int(wanted.height))) {
      ::close(fd);
      return std::make_shared<const cg::Bitmap>(std::move(*mapped));
    }
    auto bitmap =
        std::make_shared<cg::Bitmap>(cg::Bitmap::uninitialised(int(wanted.width), int(wanted.height)));
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = ::pread(fd, bitmap->pixels.data() + done, bytes - done, off_t(kPixelsAt + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    if (done == bytes) pixels = std::move(bitmap);
  }
  ::close(fd);
  return pixels;
}

// Writes the header and the pixels (straight from the bitmap) atomically. A cache that cannot be written
// costs the next start a drawing, nothing more. Nor does it wait for the disk: a crash before the data is on
// disk leaves the file missing or short on the journalling file systems' default ordering (a new file's data
// is written before the size that makes it visible), which the size check turns into a drawing.
void writePicture(const std::string& path, const Header& header, const cg::Bitmap& pixels) {
  std::vector<uint8_t> head(kPixelsAt);
  std::memcpy(head.data(), kMagic, 8);
  put32(head.data() + 8, header.version);
  put32(head.data() + 12, header.width);
  put32(head.data() + 16, header.height);
  put32(head.data() + 20, header.flags);
  put32(head.data() + 24, uint32_t(header.key));
  put32(head.data() + 28, uint32_t(header.key >> 32));
  // A picture that cannot be kept is drawn again by the next start, nothing more.
  (void)device::writeFileAtomically(path, {head, pixels.pixels}, 0644, /*durable=*/false);
}

// The pictures this start drew, written to the cache on a thread of their own: the start goes on (and says
// it is ready) while 11 MB of wallpaper go to the file system, which took longer than the whole start. A
// picture asked for again before it is written is the one drawn, not drawn twice. At the process's exit the
// thread writes what it still holds; a start that is killed first leaves those pictures to the next start.
class Writer {
 public:
  struct Job {
    std::string path;
    Header header;
    std::shared_ptr<const cg::Bitmap> pixels;
  };

  ~Writer() {
    std::thread thread;
    {
      base::MutexLock hold(mutex_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
  }

  void add(Job job) {
    {
      base::MutexLock hold(mutex_);
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

  // The pixels of a picture waiting to be written to `path` with exactly `header`.
  std::shared_ptr<const cg::Bitmap> pending(const std::string& path, const Header& header) {
    base::MutexLock hold(mutex_);
    for (const Job& job : jobs_)
      if (job.path == path && job.header == header) return job.pixels;
    return nullptr;
  }

  void finish() {
    base::MutexLock hold(mutex_);
    idle_.wait(hold.native(), [this]() VITREO_REQUIRES(mutex_) { return jobs_.empty(); });
  }

 private:
  void run() {
    base::MutexLock hold(mutex_);
    for (;;) {
      wake_.wait(hold.native(), [this]() VITREO_REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job& job = jobs_.front();
      hold.unlock();
      writePicture(job.path, job.header, *job.pixels);
      hold.lock();
      // Only this thread takes jobs off, so the front is still the one written.
      std::shared_ptr<const cg::Bitmap> done = std::move(jobs_.front().pixels);
      jobs_.pop_front();
      if (jobs_.empty()) idle_.notify_all();
      hold.unlock();
      done.reset();  // the last reference may free the pixels: not under the lock
      hold.lock();
    }
  }

  base::Mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Job> jobs_ VITREO_GUARDED_BY(mutex_);  // the front is being written while the lock is not held
  bool stopping_ VITREO_GUARDED_BY(mutex_) = false;
  std::thread thread_ VITREO_GUARDED_BY(mutex_);
};

Writer& writer() {
  static Writer shared;
  return shared;
}

}  // namespace

PictureKey& PictureKey::add(std::string_view bytes) {
  for (unsigned char c : bytes) hash_ = (hash_ ^ c) * 1099511628211ull;
  // The length too, so that ("ab", "c") and ("a", "bc") differ.
  return add(int64_t(bytes.size()));
}

PictureKey& PictureKey::add(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return add(int64_t(bits));
}

PictureKey& PictureKey::add(int64_t value) {
  for (int k = 0; k < 8; ++k) hash_ = (hash_ ^ uint8_t(uint64_t(value) >> (8 * k))) * 1099511628211ull;
  return *this;
}

std::string pictureCachePath(std::string_view name) {
  if (device::root().empty()) return {};
  return device::hostPath(std::string(kCacheFolder) + std::string(name) + ".pixels").string();
}

CachedPicture cachedPicture(std::string_view name, const PictureKey& key, int width, int height, bool opaque,
                            const std::function<cg::Bitmap()>& draw) {
  // Without a build ID a picture of an older build could not be told apart: nothing is cached then.
  const bool cached = width > 0 && height > 0 && !buildIdentity().empty();
  const std::string path = cached ? pictureCachePath(name) : std::string();
  const Header header{kVersion, uint32_t(width), uint32_t(height), opaque ? 1u : 0u,
                      fullKey(name, key, width, height, opaque)};
  if (!path.empty()) {
    if (auto pixels = writer().pending(path, header)) return {std::move(pixels), true};
    if (auto pixels = readPicture(path, header)) return {std::move(pixels), true};
  }
  auto pixels = std::make_shared<const cg::Bitmap>(draw());
  if (!path.empty() && pixels->width == width && pixels->height == height)
    writer().add({path, header, pixels});
  return {std::move(pixels), false};
}

void finishPictureWrites() {
  writer().finish();
}

}  // namespace springboard
