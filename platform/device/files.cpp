// Bounded reads and atomic writes of whole files.
#include "device/files.h"

#include "device/paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace device {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, reporting the error a deferred write may surface only here.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> readFileBounded(const std::filesystem::path& hostPath, size_t maxBytes) {
  // Non-blocking, so that opening a FIFO or a device cannot wait; only regular files are read.
  // Beneath the device root when it lies there: a folder swapped for a link since the path was resolved
  // does not lead the read outside.
  FileDescriptor file(openHostFile(hostPath, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      uint64_t(info.st_size) > maxBytes)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  try {
    // The size may change while reading: read to the end, but never more than one byte past the limit.
    const size_t cap = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
    bytes.resize(std::min(size_t(info.st_size) + 1, cap));
    size_t used = 0;
    for (;;) {
      if (used == bytes.size()) {
        if (used > maxBytes) return std::nullopt;
        bytes.resize(std::min(used > cap / 2 ? cap : used * 2 + 1, cap));
      }
      const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      used += size_t(n);
    }
    if (used > maxBytes) return std::nullopt;
    bytes.resize(used);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return bytes;
}

namespace {

// The file being written: unnamed (O_TMPFILE) where the file system allows, so that a process killed while
// writing leaves nothing behind; else a named temporary file beside the destination. Everything is done
// through a descriptor of the destination's folder, opened beneath the device root when it lies there, so a
// folder swapped for a link meanwhile cannot lead the write outside.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& hostPath)
      : dir_(hostPath.parent_path().empty() ? "." : hostPath.parent_path()),
        folder_(openHostFile(dir_, O_RDONLY | O_DIRECTORY)),
        name_("." + hostPath.filename().string() + ".XXXXXX"),
        fd_(folder_.get() < 0 ? -1 : ::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)) {
    unnamed_ = fd_.get() >= 0;
    if (unnamed_ || folder_.get() < 0) return;
    // A name of our own, made exclusively in the folder held.
    static std::atomic<unsigned> names{0};
    for (int tries = 0; tries < 100 && fd_.get() < 0; ++tries) {
      name_ = "." + hostPath.filename().string() + "." + std::to_string(::getpid()) + ".t" +
              std::to_string(names++);
      fd_.reset(
          ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_.get() < 0 && errno != EEXIST) break;
    }
    named_ = fd_.get() >= 0;
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Removes a name left by a failed replace, keeping errno (it says why the write failed).
  ~TemporaryFile() {
    if (!named_) return;
    const int why = errno;
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    errno = why;
  }
  int fd() const { return fd_.get(); }
  int folder() const { return folder_.get(); }

  // Closes the written file and renames it over `hostPath`. An unnamed file is first linked under a name of
  // this write's own (one left by an ended process of the same number goes first).
  bool replace(const std::filesystem::path& hostPath) {
    if (unnamed_) {
      static std::atomic<unsigned> writes{0};
      name_ = "." + hostPath.filename().string() + "." + std::to_string(::getpid()) + "." +
              std::to_string(writes++);
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      auto link = [&] {
        return ::linkat(AT_FDCWD, self.c_str(), folder_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      };
      if (!link() && !(errno == EEXIST && ::unlinkat(folder_.get(), name_.c_str(), 0) == 0 && link()))
        return false;
    }
    named_ = true;
    const std::string target = hostPath.filename().string();
    if (!fd_.close() || ::renameat(folder_.get(), name_.c_str(), folder_.get(), target.c_str()) != 0)
      return false;
    named_ = false;
    return true;
  }

 private:
  std::filesystem::path dir_;
  FileDescriptor folder_;
  std::string name_;
  FileDescriptor fd_;
  bool unnamed_ = false;
  bool named_ = false;  // a name of the temporary file exists, to be removed on failure
};

}  // namespace

bool writeFileAtomically(const std::filesystem::path& hostPath, std::span<const uint8_t> bytes, unsigned mode,
                         bool durable) {
  return writeFileAtomically(hostPath, {bytes}, mode, durable);
}

bool writeFileAtomically(const std::filesystem::path& hostPath,
                         std::initializer_list<std::span<const uint8_t>> parts, unsigned mode, bool durable) {
  const std::string name = hostPath.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = hostPath.empty() ? ENOENT : EISDIR;
    return false;
  }
  if (!hostPath.parent_path().empty() && !makeHostFolders(hostPath.parent_path())) return false;
  // A scratch root is removed when its run ends: waiting for the disk there keeps nothing.
  durable = durable && !inScratchRoot(hostPath);
  TemporaryFile file(hostPath);
  if (file.fd() < 0) return false;
  bool written = ::fchmod(file.fd(), mode_t(mode)) == 0;
  for (std::span<const uint8_t> part : parts) written = written && writeAll(file.fd(), part);
  written = written && (!durable || ::fsync(file.fd()) == 0);
  if (!written || !file.replace(hostPath)) return false;
  // Make the rename itself durable; the new file is already in place, so a failure here changes nothing.
  if (!durable) return true;
  ::fsync(file.folder());
  return true;
}

}  // namespace device
