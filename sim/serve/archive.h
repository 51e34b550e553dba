// A gzip-compressed tar archive made in memory: how the live page hands a session over in one file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ArchiveMember {
  std::string name;  // a relative path inside the archive ("vitreo-session/session.scenario")
  std::string bytes;
};

// The members as a .tar.gz (regular files, mode 0644, the time given); nothing, with `error`, when the
// library fails.
std::optional<std::string> tarGz(const std::vector<ArchiveMember>& members, long long modified,
                                 std::string& error);

}  // namespace sim
