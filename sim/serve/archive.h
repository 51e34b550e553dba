// A gzip-compressed tar archive made in memory: how the live page hands a session over in one file.
#pragma once

#include <string>
#include <vector>

#include "base/expected.h"

namespace sim {

struct ArchiveMember {
  std::string name;  // a relative path inside the archive ("vitreo-session/session.scenario")
  std::string bytes;
};

// The members as a .tar.gz (regular files, mode 0644, the time given); a failure when the library fails.
base::Expected<std::string> tarGz(const std::vector<ArchiveMember>& members, long long modified);

}  // namespace sim
