// decode(), decodeFile() and writePng(): choosing a decoder, and bounded file input and atomic file output.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "internal.h"

namespace cg::codec {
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

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Bad-allocation-safe wrapper: a picture within the limits may still not fit in memory, which is nil too.
template <class F>
objc::Ref<cg::Image> guarded(F&& decodeIt) {
  try {
    return decodeIt();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

objc::Ref<cg::Image> decode(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() > limits.maxBytes) return nullptr;
  if (detail::isPng(bytes)) return guarded([&] { return detail::decodePng(bytes, limits); });
  if (detail::isJpeg(bytes)) return guarded([&] { return detail::decodeJpeg(bytes, 1, limits); });
  return nullptr;
}

objc::Ref<cg::Image> decodeJpegScaled(std::span<const uint8_t> bytes, int scaleDenominator,
                                      const DecodeLimits& limits) {
  if (scaleDenominator != 1 && scaleDenominator != 2 && scaleDenominator != 4 && scaleDenominator != 8)
    return nullptr;
  if (bytes.size() > limits.maxBytes || !detail::isJpeg(bytes)) return nullptr;
  return guarded([&] { return detail::decodeJpeg(bytes, scaleDenominator, limits); });
}

objc::Ref<cg::Image> decodeFile(const std::filesystem::path& hostPath, const DecodeLimits& limits) {
  // Non-blocking, so that opening a FIFO or a device cannot wait; only regular files are read.
  FileDescriptor file(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return nullptr;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      uint64_t(info.st_size) > limits.maxBytes)
    return nullptr;

  std::vector<uint8_t> bytes;
  try {
    // The size may change while reading: read to the end, but never more than one byte past the limit.
    const size_t cap = limits.maxBytes == SIZE_MAX ? SIZE_MAX : limits.maxBytes + 1;
    bytes.resize(std::min(size_t(info.st_size) + 1, cap));
    size_t used = 0;
    for (;;) {
      if (used == bytes.size()) {
        if (used > limits.maxBytes) return nullptr;
        bytes.resize(std::min(used > cap / 2 ? cap : used * 2 + 1, cap));
      }
      const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return nullptr;
      if (n == 0) break;
      used += size_t(n);
    }
    if (used > limits.maxBytes) return nullptr;
    bytes.resize(used);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return decode(bytes, limits);
}

bool writePng(const std::filesystem::path& hostPath, const cg::Bitmap& bitmap, bool opaque) {
  const std::string name = hostPath.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const std::vector<uint8_t> bytes = encodePng(bitmap, opaque);
  if (bytes.empty()) return false;
  const std::filesystem::path dir = hostPath.parent_path();
  std::error_code error;
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, error);
    if (error) return false;
  }

  std::string temporary = (dir / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  FileDescriptor file(fd);
  const bool written =
      ::fchmod(file.get(), 0644) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  if (!file.close() || !written || ::rename(temporary.c_str(), hostPath.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable; the new file is already in place, so a failure here changes nothing.
  const FileDescriptor folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return true;
}

}  // namespace cg::codec
