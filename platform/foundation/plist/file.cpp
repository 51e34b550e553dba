// readFile() and writeFileAtomically(): property lists in host files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>

#include "plist/property_list.h"

namespace plist {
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
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A name no other writer (in this process or another) picks at the same time; O_EXCL settles any collision.
std::string temporaryName(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return "." + target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(static_cast<uint64_t>(ticks) % 1000000007);
}

}  // namespace

std::optional<Value> readFile(const std::filesystem::path& hostPath, const Limits& limits) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; anything but a regular file is refused below.
  const FileDescriptor file(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  const size_t limit = std::min<size_t>(limits.maxBytes, std::numeric_limits<uint32_t>::max());
  if (static_cast<uint64_t>(info.st_size) > limit) return std::nullopt;

  // Read at most limit + 1 bytes whatever the size said, so a file that grows meanwhile is still bounded.
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return std::nullopt;
  bytes.resize(got);
  return parse(bytes, limits);
}

bool writeFileAtomically(const std::filesystem::path& hostPath, const Value& value, Format format) {
  const std::vector<uint8_t> bytes = serialize(value, format);
  const std::string name = hostPath.filename().string();
  if (bytes.empty() || name.empty() || name == "." || name == "..") return false;
  const std::filesystem::path dir = hostPath.parent_path();
  std::error_code error;
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, error);
    if (error) return false;
  }

  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = dir / temporaryName(name);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  FileDescriptor file(fd);
  const bool written = writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  if (!file.close() || !written || ::rename(temporary.c_str(), hostPath.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable; the new file is already in place, so a failure here changes nothing.
  const FileDescriptor folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return true;
}

}  // namespace plist
