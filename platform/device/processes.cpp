// The device's process table, as files under the device root.
#include "device/processes.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "device/files.h"
#include "device/paths.h"

namespace device {
namespace {

bool plainName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name.find('/') == std::string_view::npos &&
         name.front() != '.' && name.find('\0') == std::string_view::npos;
}

struct ProcessInfo {
  pid_t parent = 0;
  uint64_t started = 0;  // clock ticks after boot
};

// The parent and start time of a live process, from /proc/PID/stat (fields 4 and 22).
std::optional<ProcessInfo> processInfo(pid_t pid) {
  auto bytes = readFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  // The command name (field 2) is in parentheses and may hold anything, so count from the last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state, field;
  ProcessInfo info;
  fields >> state >> info.parent;
  for (int i = 5; i < 22 && fields >> field; ++i) {
  }
  if (!(fields >> info.started)) return std::nullopt;
  if (state == "Z" || state == "X") return std::nullopt;  // ended, not yet reaped
  return info;
}

std::string entryName(std::string_view name, pid_t pid) {
  return std::string(name) + "." + std::to_string(pid);
}

// Whether the process was started for this device root: its environment, as it was when it started, names it.
bool belongsToRoot(pid_t pid, const std::string& root) {
  auto bytes = readFileBounded("/proc/" + std::to_string(pid) + "/environ", size_t(1) << 20);
  if (!bytes) return false;
  const std::string wanted = std::string(kRootVariable) + "=" + root;
  std::string_view all(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string_view::npos) end = all.size();
    if (all.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

class Pidfd {
 public:
  explicit Pidfd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), pid_(pid) {}
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  ~Pidfd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether the process may be there: a pidfd could be opened, or the kernel has none to give.
  bool usable() const { return fd_ >= 0 || errno_ == ENOSYS; }
  bool signal(int number) const {
    if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, number, nullptr, 0) == 0;
    return ::kill(pid_, number) == 0;
  }

 private:
  int fd_;
  pid_t pid_;
  int errno_ = fd_ >= 0 ? 0 : errno;
};

enum class Check { ours, foreign, stale };

// Whether the entry `file` names the live process `pid` that this device started.
Check check(const std::filesystem::path& file, pid_t pid) {
  auto bytes = readFileBounded(file, 256);
  if (!bytes) return Check::stale;
  std::istringstream text(std::string(bytes->begin(), bytes->end()));
  long recordedPid = 0;
  uint64_t recordedStart = 0;
  if (!(text >> recordedPid >> recordedStart) || recordedPid != pid) return Check::stale;
  auto info = processInfo(pid);
  if (!info || info->started != recordedStart) return Check::stale;
  return belongsToRoot(pid, root().string()) ? Check::ours : Check::foreign;
}

// Calls `use(pid, pidfd)` for each checked live entry under `name`, removing stale ones.
template <class Use>
void eachProcessNamed(std::string_view name, Use use) {
  if (!plainName(name)) return;
  const std::filesystem::path table = hostPath(kProcessTable);
  if (table.empty()) return;
  std::error_code error;
  const std::string prefix = std::string(name) + ".";
  for (const auto& file : std::filesystem::directory_iterator(table, error)) {
    std::string leaf = file.path().filename().string();
    if (!leaf.starts_with(prefix)) continue;
    pid_t pid = 0;
    auto tail = std::string_view(leaf).substr(prefix.size());
    auto [end, status] = std::from_chars(tail.data(), tail.data() + tail.size(), pid);
    if (status != std::errc() || end != tail.data() + tail.size() || pid <= 0) continue;
    // Taken before the check: if the process ends after it, the signal finds nobody rather than a successor.
    Pidfd handle(pid);
    Check found = handle.usable() ? check(file.path(), pid) : Check::stale;
    if (found == Check::ours) {
      use(pid, handle);
    } else if (found == Check::stale) {
      std::error_code ignored;
      std::filesystem::remove(file.path(), ignored);
    }
  }
}

}  // namespace

bool registerProcess(std::string_view name, pid_t pid) {
  if (!plainName(name) || pid <= 0) return false;
  auto info = processInfo(pid);
  if (!info) return false;
  const std::filesystem::path file = hostPath(std::string(kProcessTable) + "/" + entryName(name, pid));
  if (file.empty()) return false;
  const std::string text = std::to_string(pid) + " " + std::to_string(info->started) + "\n";
  // An entry stands for a running process, which a power cut ends anyway: it need not wait for the disk.
  return writeFileAtomically(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             0644, false);
}

void forgetProcess(pid_t pid) {
  const std::filesystem::path table = hostPath(kProcessTable);
  if (table.empty() || pid <= 0) return;
  const std::string suffix = "." + std::to_string(pid);
  std::error_code error;
  std::vector<std::filesystem::path> entries;
  for (const auto& file : std::filesystem::directory_iterator(table, error))
    if (file.path().filename().string().ends_with(suffix)) entries.push_back(file.path());
  for (const auto& file : entries) std::filesystem::remove(file, error);
}

std::vector<pid_t> processesNamed(std::string_view name) {
  std::vector<pid_t> pids;
  eachProcessNamed(name, [&](pid_t pid, const Pidfd&) { pids.push_back(pid); });
  return pids;
}

int endProcessesNamed(std::string_view name) {
  int ended = 0;
  eachProcessNamed(name, [&](pid_t, const Pidfd& handle) {
    if (handle.signal(SIGTERM)) ++ended;
  });
  return ended;
}

}  // namespace device
