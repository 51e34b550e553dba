// Encoding and writing renders on a worker thread of the simulator.
#include "render_writer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "cg/codec.h"

namespace sim {

namespace {

constexpr size_t kSpareFiles = 4;
// Renders waiting for the worker at most: each holds a frame's pixels, so a run of renders waits for the
// worker here instead of holding every frame it made.
constexpr size_t kQueuedRenders = 3;

// The folder `relative` (its links already resolved) beneath the folder `base`: with openat2, links followed
// only while they stay beneath it; without, one component at a time and no link followed. -1 when it would
// lead out or is no folder.
int openBeneath(int base, const std::filesystem::path& relative) {
  const std::string path = relative.empty() ? "." : relative.string();
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return int(fd);
  int at = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  for (const auto& part : relative) {
    if (at < 0 || part == "." || part.empty()) continue;
    const int next =
        part == ".." ? -1 : ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  return at;
}

bool sameFile(int a, int b) {
  struct stat first, second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(size_t(n));
  }
  return true;
}

// `bytes` as the file `name` in the folder `folder` (a descriptor), atomically: written as a file with no
// name there (or, where the file system has none, under a temporary one), then renamed over `name`, which
// replaces a link of that name rather than writing through it. Not waited onto the disk: a render is made
// again by running its scenario, and waiting for the disk on every render took longer than encoding it when
// the disk was busy. Readers still see the old file or the whole new one.
bool writeIn(int folder, const std::string& name, std::span<const uint8_t> bytes) {
  static std::atomic<unsigned> writes{0};
  const std::string temporary =
      "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(writes++);
  bool named = false;
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    fd = ::openat(folder, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    named = fd >= 0;
  }
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes);
  if (written && !named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    named = written = ::linkat(AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  written = ::close(fd) == 0 && written;
  written = written && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!written && named) ::unlinkat(folder, temporary.c_str(), 0);
  return written;
}

}  // namespace

RenderWriter::~RenderWriter() {
  {
    base::MutexLock guard(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (Job& job : jobs_) close(job.target);
  for (Target& spare : spare_) close(spare);
}

void RenderWriter::close(Target& target) {
  if (target.view) ::munmap(const_cast<uint8_t*>(target.view), target.viewed);
  target.view = nullptr;
  ::close(std::exchange(target.fd, -1));
  closeFolder(target);
}

void RenderWriter::closeFolder(Target& target) {
  if (target.folder >= 0) ::close(std::exchange(target.folder, -1));
}

int RenderWriter::openFolder(const std::filesystem::path& file) {
  if (outputFolder_ < 0) outputFolder_ = ::open(output_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::filesystem::path relative =
      std::filesystem::absolute(file).lexically_normal().parent_path().lexically_relative(
          std::filesystem::absolute(output_).lexically_normal());
  if (outputFolder_ < 0 || relative.empty() || *relative.begin() == "..") return -1;
  return openBeneath(outputFolder_, relative);
}

base::Expected<RenderWriter::Target> RenderWriter::prepare(const std::filesystem::path& file, int shrink) {
  // What would refuse the file now: a folder that is missing, not writable or not beneath the output folder,
  // or a folder in the file's place. A failure while writing (a full disk) is reported when the writes are
  // waited for.
  const int folder = openFolder(file);
  struct stat there;
  const std::string name = file.filename().string();
  if (folder < 0 || ::faccessat(folder, ".", W_OK | X_OK, 0) != 0 ||
      (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))) {
    if (folder >= 0) ::close(folder);
    return base::unexpected("cannot write " + file.string());
  }
  {
    // A file of the size this factor's renders had, whose pages the app writes over (it cannot shrink one).
    base::MutexLock guard(lock_);
    auto size = sizes_.find(shrink);
    auto same = size == sizes_.end() ? spare_.end()
                                     : std::find_if(spare_.begin(), spare_.end(),
                                                    [&](const Target& t) { return t.held == size->second; });
    if (same != spare_.end()) {
      Target target = std::move(*same);
      spare_.erase(same);
      target.shrink = shrink, target.folder = folder;
      return target;
    }
  }
  Target target;
  target.shrink = shrink, target.folder = folder;
  target.fd = ::memfd_create("render", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (target.fd < 0) {
    ::close(folder);
    return base::unexpected("cannot write " + file.string() + ": no memory file for its pixels");
  }
  target.path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(target.fd);
  return target;
}

void RenderWriter::drop(Target& target) {
  closeFolder(target);
  if (target.fd < 0) return;
  base::MutexLock guard(lock_);
  if (spare_.size() < kSpareFiles)
    spare_.push_back(std::exchange(target, {}));
  else
    close(target);
}

void RenderWriter::write(Target target, const std::filesystem::path& file, int width, int height,
                         std::string where) {
  {
    base::MutexLock guard(lock_);
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    changed_.wait(guard.native(), [this]() VITREO_REQUIRES(lock_) { return jobs_.size() < kQueuedRenders; });
    jobs_.push_back({target, file, width, height, std::move(where)});
  }
  changed_.notify_all();
}

base::Status RenderWriter::wait() {
  base::MutexLock guard(lock_);
  changed_.wait(guard.native(), [this]() VITREO_REQUIRES(lock_) { return jobs_.empty() && !busy_; });
  if (failure_.empty()) return {};
  reportedAt_ = std::exchange(failedAt_, {});
  return base::unexpected(std::exchange(failure_, {}));
}

void RenderWriter::work() {
  base::MutexLock guard(lock_);
  for (;;) {
    changed_.wait(guard.native(), [this]() VITREO_REQUIRES(lock_) { return !jobs_.empty() || ending_; });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    guard.unlock();
    bool written = writeOne(job);
    guard.lock();
    busy_ = false;
    if (!written && failure_.empty()) failure_ = "cannot write " + job.file.string(), failedAt_ = job.where;
    changed_.notify_all();
  }
}

bool RenderWriter::readable(Target& target, size_t size) {
  // Sealed first, then measured: from then on nothing can cut the pages the worker reads.
  struct stat file;
  if (::fcntl(target.fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0 || ::fstat(target.fd, &file) != 0) return false;
  target.held = file.st_size > 0 ? size_t(file.st_size) : 0;
  if (target.held != size) return false;
  if (target.view && target.viewed != size) {
    ::munmap(const_cast<uint8_t*>(target.view), target.viewed);
    target.view = nullptr;
  }
  if (!target.view) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, target.fd, 0);
    if (mapped == MAP_FAILED) return false;
    target.view = static_cast<const uint8_t*>(mapped), target.viewed = size;
  }
  return true;
}

bool RenderWriter::writeOne(Job& job) {
  // The app wrote the rows whole; anything else (a file of another size) is not a render. They are read
  // where they are, in the memory file's pages.
  Target& target = job.target;
  const size_t size = size_t(job.width) * size_t(job.height) * 4;
  if (!readable(target, size)) {
    drop(target);
    return false;
  }
  {
    base::MutexLock guard(lock_);
    sizes_[target.shrink] = size;
  }
  const std::span<const uint8_t> rows(target.view, size);
  const bool jpeg = job.file.extension() == ".jpg";
  std::vector<uint8_t> bytes;
  if (jpeg) {
    cg::Bitmap pixels = cg::Bitmap::uninitialised(job.width, job.height);
    std::memcpy(pixels.pixels.data(), rows.data(), size);
    bytes = cg::codec::encodeJpeg(pixels, 88);
  } else {
    // A full frame on both cores: the worker is what a run of renders waits for.
    bytes = cg::codec::encodePng(rows, job.width, job.height, true, true);
  }
  // Into the folder checked when the render was made, while its path beneath the output folder still leads
  // there.
  const int now = openFolder(job.file);
  const bool written = !bytes.empty() && now >= 0 && sameFile(now, target.folder) &&
                       writeIn(target.folder, job.file.filename().string(), bytes);
  if (now >= 0) ::close(now);
  if (written && !jpeg && written_) written_(job.file, rows, job.width, job.height);
  drop(target);
  return written;
}

}  // namespace sim
