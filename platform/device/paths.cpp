// Maps device paths into the device root, resolving them beneath it, and claims a folder as a device root.
#include "device/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"

extern char** environ;

namespace device {
namespace {

// The root and its scratch mark, read from the environment once (at the first use, before setRoot changes
// them) and kept here from then on.
struct Root {
  base::Mutex lock;
  bool known VITREO_GUARDED_BY(lock) = false;
  std::string path VITREO_GUARDED_BY(lock);
  bool scratch VITREO_GUARDED_BY(lock) = false;
};

void readRoot_locked(Root& r) VITREO_REQUIRES(r.lock) {
  if (!r.known) {
    const char* value = std::getenv(kRootVariable);
    const char* scratch = std::getenv(kScratchVariable);
    r.path = value ? value : "";
    r.scratch = scratch && std::string_view(scratch) == "1";
    r.known = true;
  }
}

Root& rootState() {
  static base::NeverDestroyed<Root> r;
  return *r;
}

// As many links as Linux follows in one lookup.
constexpr int kMaxLinks = 40;

// The parts of a path with "." and ".." resolved lexically, clamping at the top.
std::vector<std::string> lexicalParts(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

void splitInto(std::string_view path, std::deque<std::string>& front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  front.insert(front.begin(), parts.begin(), parts.end());
}

std::filesystem::path joined(const std::filesystem::path& base, const std::vector<std::string>& parts) {
  std::filesystem::path result = base;
  for (const auto& part : parts) result /= part;
  return result;
}

}  // namespace

std::filesystem::path root() {
  Root& r = rootState();
  base::MutexLock lock(r.lock);
  readRoot_locked(r);
  return r.path;
}

void setRoot(const std::filesystem::path& dir, bool scratch) {
  Root& r = rootState();
  std::string path = std::filesystem::absolute(dir).lexically_normal().string();
  base::MutexLock lock(r.lock);
  r.known = true;
  r.path = std::move(path);
  r.scratch = scratch;
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> variables;
  const std::string rootPrefix = std::string(kRootVariable) + "=",
                    scratchPrefix = std::string(kScratchVariable) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(rootPrefix) && !std::string_view(*e).starts_with(scratchPrefix))
      variables.emplace_back(*e);
  Root& r = rootState();
  base::MutexLock lock(r.lock);
  readRoot_locked(r);
  if (!r.path.empty()) variables.push_back(rootPrefix + r.path);
  variables.push_back(scratchPrefix + (r.scratch ? "1" : "0"));
  return variables;
}

bool inScratchRoot(const std::filesystem::path& hostPath) {
  Root& r = rootState();
  std::string value;
  {
    base::MutexLock lock(r.lock);
    readRoot_locked(r);
    if (!r.scratch || r.path.empty()) return false;
    value = r.path;
  }
  // Lexically: the paths written are ones already resolved beneath the root.
  const std::filesystem::path path = std::filesystem::absolute(hostPath).lexically_normal();
  const std::filesystem::path inRoot = path.lexically_relative(value);
  return !inRoot.empty() && *inRoot.begin() != ".." && inRoot != ".";
}

std::filesystem::path resolveBeneath(const std::filesystem::path& base, std::string_view relative) {
  // What the path names lexically; only links (which are replaced by their targets) may bring in "..".
  std::deque<std::string> pending;
  for (auto& part : lexicalParts(relative)) pending.push_back(std::move(part));
  std::vector<std::string> resolved;
  bool existing = true;  // past the first missing folder there is nothing left to follow
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return {};  // a link that climbs out
      resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    if (!existing) continue;
    const std::filesystem::path here = joined(base, resolved);
    struct stat info {};
    if (::lstat(here.c_str(), &info) != 0) {
      existing = false;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) continue;
    if (++links > kMaxLinks) return {};
    std::vector<char> target(size_t(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length = ::readlink(here.c_str(), target.data(), target.size());
    if (length <= 0 || size_t(length) >= target.size()) return {};
    std::string_view text(target.data(), size_t(length));
    if (text.front() == '/') return {};  // absolute: outside by definition
    resolved.pop_back();
    splitInto(text, pending);
  }
  return joined(base, resolved);
}

namespace {

// `hostPath` relative to the device root, when it lies beneath it (lexically); nothing otherwise.
std::optional<std::filesystem::path> insideRoot(const std::filesystem::path& hostPath) {
  const std::filesystem::path base = root();
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(hostPath, error);
  if (base.empty() || hostPath.empty() || error) return std::nullopt;
  path = path.lexically_normal();
  std::filesystem::path inside = path.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return inside;
}

// Whether the kernel has openat2 (Linux 5.6); once it says it has none, the walk is taken.
std::atomic<bool> noOpenat2{false};

}  // namespace

int openBeneath(const std::filesystem::path& base, const std::filesystem::path& relative, int flags,
                unsigned mode) {
  for (const auto& part : relative)
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::string path = relative.empty() || relative == "." ? std::string(".") : relative.string();
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = flags & (O_CREAT | O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOSYS) {
      const int why = errno;
      ::close(dir);
      errno = why;
      return int(fd);
    }
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  // One component at a time, each a folder that is no link; the last opened as asked, following no link.
  std::vector<std::string> parts;
  for (const auto& part : relative)
    if (!part.empty() && part != "." && part != "/") parts.push_back(part.string());
  if (parts.empty()) parts.push_back(".");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int why = errno;
    ::close(dir);
    if (next < 0) {
      errno = why == ENOTDIR ? ELOOP : why;
      return -1;
    }
    dir = next;
  }
  int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
  const int why = errno;
  ::close(dir);
  errno = why;
  return fd;
}

int openHostFile(const std::filesystem::path& hostPath, int flags, unsigned mode) {
  if (hostPath.empty()) {
    errno = ENOENT;  // a path that hostPath refused
    return -1;
  }
  if (auto inside = insideRoot(hostPath)) return openBeneath(root(), *inside, flags, mode);
  return ::open(hostPath.c_str(), flags | O_CLOEXEC, mode_t(mode));
}

bool makeHostFolders(const std::filesystem::path& hostPath) {
  auto inside = insideRoot(hostPath);
  if (!inside) {
    std::error_code error;
    std::filesystem::create_directories(hostPath, error);
    errno = error.value();
    return !error;
  }
  // The root itself is made as any folder; each folder in it is made (or found) beneath the one before, by
  // descriptor, so none is reached through a link that leads out.
  std::error_code error;
  std::filesystem::create_directories(root(), error);
  std::filesystem::path done;
  for (const auto& part : *inside) {
    if (part.empty() || part == ".") continue;
    done /= part;
    int fd = openBeneath(root(), done, O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno != ENOENT) return false;
    int parent = openBeneath(root(), done.parent_path(), O_PATH | O_DIRECTORY);
    if (parent < 0) return false;
    const bool made = ::mkdirat(parent, part.c_str(), 0755) == 0 || errno == EEXIST;
    const int why = errno;
    ::close(parent);
    errno = why;
    if (!made) return false;
  }
  return true;
}

std::filesystem::path hostPath(std::string_view devicePath) {
  const std::filesystem::path base = root();
  if (base.empty()) {
    // Without a root the path would count from the current folder, reaching outside any device.
    std::fprintf(stderr, "device: no device root is set (%s), so \"%.*s\" has no host path\n", kRootVariable,
                 static_cast<int>(devicePath.size()), devicePath.data());
    std::abort();
  }
  return resolveBeneath(base, devicePath);
}

RootClaim& RootClaim::operator=(RootClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RootClaim::~RootClaim() {
  if (fd_ >= 0) ::close(fd_);
}

base::Expected<RootClaim> RootClaim::claim(const std::filesystem::path& dir) {
  const std::filesystem::path folder = std::filesystem::absolute(dir).lexically_normal();
  const std::string name = folder.string();
  auto refuse = [&](const std::string& why) -> base::Expected<RootClaim> {
    return base::unexpected("the device root " + name + " " + why);
  };
  std::error_code failure;
  if (folder == folder.root_path()) return refuse("is the host's own root folder; use a folder of its own");
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return refuse(std::string("cannot be read: ") + std::strerror(errno));
    std::filesystem::create_directories(folder, failure);
    if (failure) return refuse("cannot be made: " + failure.message());
    if (::lstat(folder.c_str(), &info) != 0)
      return refuse(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) return refuse("is a symbolic link; give the folder itself");
  if (!S_ISDIR(info.st_mode)) return refuse("is not a folder");

  const std::filesystem::path marker = folder / kRootMarker;
  int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // Only an empty folder becomes a device root: anything in it belongs to something else.
    bool empty = std::filesystem::is_empty(folder, failure);
    if (failure) return refuse("cannot be read: " + failure.message());
    if (!empty) return refuse("is not empty and is not a device root; use a new or empty folder");
    fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Another simulator marked it a moment ago: its lock decides, as for any later comer.
    if (fd < 0 && errno == EEXIST) fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return refuse(std::string("cannot be marked as a device root: ") + std::strerror(errno));
  struct stat markerInfo {};
  if (::fstat(fd, &markerInfo) != 0 || !S_ISREG(markerInfo.st_mode)) {
    ::close(fd);
    return refuse("has a device-root marker that is not a plain file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The holder wrote its process identifier into the marker when it took the lock.
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    long holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    return refuse(holder > 0 ? "is in use by another simulator (process " + std::to_string(holder) + ")"
                             : std::string("is in use by another simulator"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    const int why = errno;
    ::close(fd);
    return refuse(std::string("cannot be marked as a device root: ") + std::strerror(why));
  }
  return RootClaim(fd);
}

}  // namespace device
