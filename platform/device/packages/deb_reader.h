// Reading a Debian package with libarchive: its control file and its members, unpacked into a staging folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "device/packages.h"

namespace device::deb {

struct Member {
  enum class Kind { Directory, File, Symlink, Hardlink } kind;
  std::string path;    // the device path, "/Library/x" (no trailing slash, no "." or ".." parts)
  std::string target;  // a symbolic link's text, or the device path of the file a hard link shares
  unsigned mode = 0;   // permission bits only
  uint64_t size = 0;
};

struct Contents {
  std::string control;                                            // the control file's text
  std::vector<std::pair<std::string, std::string>> controlFiles;  // the others (md5sums, scripts): name, text
  std::vector<Member> members;  // in the archive's order; member i is staged as "i"
};

// Reads `deb`, writing each member that is not a folder into `staging` under its index (a file with its
// bytes, a symbolic link with its text, a hard link to the staged file it shares). Member paths are checked
// here (absolute, climbing, devices, FIFOs, hard links to nothing before them, repeated paths); what they
// mean on the device is for the caller. The error says what is wrong, in a few words.
base::Expected<Contents> read(const std::filesystem::path& deb, const std::filesystem::path& staging,
                              const PackageLimits& limits);

}  // namespace device::deb
