// The device's process table, as files under the device root.
#include "device/processes.h"

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/paths.h"

namespace device {
namespace {

bool plainName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name.find('/') == std::string_view::npos &&
         name.front() != '.' && name.find('\0') == std::string_view::npos;
}

bool alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::filesystem::path entry(std::string_view name, pid_t pid) {
  return hostPath(std::string(kProcessTable) + "/" + std::string(name) + "." + std::to_string(pid));
}

}  // namespace

bool registerProcess(std::string_view name, pid_t pid) {
  if (!plainName(name) || pid <= 0) return false;
  std::error_code error;
  std::filesystem::path file = entry(name, pid);
  std::filesystem::create_directories(file.parent_path(), error);
  return static_cast<bool>(std::ofstream(file) << pid << '\n');
}

std::vector<pid_t> processesNamed(std::string_view name) {
  std::vector<pid_t> pids;
  if (!plainName(name)) return pids;
  std::error_code error;
  std::string prefix = std::string(name) + ".";
  for (const auto& file : std::filesystem::directory_iterator(hostPath(kProcessTable), error)) {
    std::string leaf = file.path().filename().string();
    if (!leaf.starts_with(prefix)) continue;
    pid_t pid = 0;
    auto tail = std::string_view(leaf).substr(prefix.size());
    auto [end, status] = std::from_chars(tail.data(), tail.data() + tail.size(), pid);
    if (status != std::errc() || end != tail.data() + tail.size()) continue;
    if (alive(pid)) {
      pids.push_back(pid);
    } else {
      std::error_code ignored;
      std::filesystem::remove(file.path(), ignored);
    }
  }
  return pids;
}

int endProcessesNamed(std::string_view name) {
  int ended = 0;
  for (pid_t pid : processesNamed(name))
    if (::kill(pid, SIGTERM) == 0) ++ended;
  return ended;
}

}  // namespace device
