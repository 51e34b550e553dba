// Maps device paths into the device root.
#include "device/paths.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace device {
namespace {

std::mutex rootLock;

}  // namespace

std::filesystem::path root() {
  std::lock_guard lock(rootLock);
  const char* value = std::getenv(kRootVariable);
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

void setRoot(const std::filesystem::path& dir) {
  std::lock_guard lock(rootLock);
  ::setenv(kRootVariable, std::filesystem::absolute(dir).lexically_normal().c_str(), 1);
}

std::filesystem::path hostPath(std::string_view devicePath) {
  // Resolve "." and ".." lexically against the device's "/", clamping at the top.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= devicePath.size()) {
    size_t end = devicePath.find('/', start);
    if (end == std::string_view::npos) end = devicePath.size();
    std::string_view part = devicePath.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::filesystem::path result = root();
  if (result.empty()) {
    // Without a root the path would count from the current folder, reaching outside any device.
    std::fprintf(stderr, "device: no device root is set (%s), so \"%.*s\" has no host path\n", kRootVariable,
                 static_cast<int>(devicePath.size()), devicePath.data());
    std::abort();
  }
  for (const auto& part : parts) result /= part;
  return result;
}

}  // namespace device
