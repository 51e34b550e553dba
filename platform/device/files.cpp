// Bounded reads and atomic writes of whole files.
#include "device/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  FileDescriptor file(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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

bool writeFileAtomically(const std::filesystem::path& hostPath, std::span<const uint8_t> bytes, unsigned mode,
                         bool durable) {
  const std::string name = hostPath.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = hostPath.empty() ? ENOENT : EISDIR;
    return false;
  }
  const std::filesystem::path dir = hostPath.parent_path();
  std::error_code error;
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, error);
    if (error) {
      errno = error.value();
      return false;
    }
  }
  std::string temporary = (dir / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  FileDescriptor file(fd);
  const bool written = ::fchmod(file.get(), mode_t(mode)) == 0 && writeAll(file.get(), bytes) &&
                       (!durable || ::fsync(file.get()) == 0);
  int why = written ? 0 : errno;
  if (!file.close() && !why) why = errno;
  if (!why && ::rename(temporary.c_str(), hostPath.c_str()) != 0) why = errno;
  if (why) {
    ::unlink(temporary.c_str());
    errno = why;
    return false;
  }
  // Make the rename itself durable; the new file is already in place, so a failure here changes nothing.
  if (!durable) return true;
  const FileDescriptor folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return true;
}

}  // namespace device
