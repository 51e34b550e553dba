// The device's package manager: Debian packages (.deb) installed into the device root and recorded in the
// device's package database, as a jailbroken phone's package manager does.
//
// The database is dpkg's own: "/var/lib/dpkg/status" holds one stanza per package ("Status: install ok
// installed") and "/var/lib/dpkg/info/NAME.list" every path the package put on the device, "/." first. The
// device provides three packages of its own: "mobilesubstrate" (the substrate loader and its tweak folder),
// "preferenceloader" (the folder of Settings entries) and "firmware" at the system's version, so a package's
// Depends are checked against them as on a phone.
//
// Installing reads the archive with libarchive, never by running a program: the "ar" container holding
// "debian-binary", "control.tar[.gz|.xz|.zst|.bz2|.lzma]" and "data.tar[...]". It checks the control file,
// the architecture and Depends; refuses a member that is absolute, climbs with "..", is a device node or
// FIFO, is a link that leads out of the root, lies in the package database or would replace another package's
// file (the refusal names both packages); unpacks every member into a staging folder inside the root; then
// moves them into place and records the package. Every move is written down before it is made, so a refusal
// or a failure leaves the root as it was, and an operation a killed process left half done is undone the next
// time the database is opened. What an archive may unpack to is bounded in bytes, members and time.
// Maintainer scripts are kept in the database but never run: the device runs no shell.
//
// Removing deletes exactly the package's files (and its folders once empty and no other package's), the same
// way, and is refused for the device's own packages and for one another package depends on.
//
// One operation at a time on a device (a lock file beside the database); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace device {

inline constexpr const char* kPackageDatabase = "/var/lib/dpkg";
// The system version the device runs, the version of its "firmware" package.
inline constexpr const char* kSystemVersion = "12.4";

// The architecture packages must have to install on this device (dpkg's name of the build's processor,
// "amd64" on x86-64), or "all".
const char* deviceArchitecture();

// The package an operation installed or removed.
struct Package {
  std::string name, version;
};

// Bounds on what one archive may unpack to. The defaults are far above any tweak's package.
struct PackageLimits {
  uint64_t unpackedBytes = uint64_t(512) << 20;  // the data member's tar stream, decompressed
  uint64_t controlBytes = uint64_t(4) << 20;     // the control member's, decompressed
  size_t members = 20000;
  std::chrono::milliseconds time = std::chrono::seconds(60);
};

struct InstalledPackage {
  std::string name, version;
  std::string status;  // dpkg's state word: "installed", or another where a database says so
};

// Makes the database when the device has none (with the device's own packages), adds any of those that an
// older database lacks, and undoes an operation that was left half done. The other operations do it first.
// The error says why not, in one line, as for the other operations.
base::Expected<> openPackageDatabase();

// Installs the package in the host file `deb`, replacing an installed package of the same name.
base::Expected<Package> installPackage(const std::filesystem::path& deb, const PackageLimits& limits = {});

// Removes the installed package `name`.
base::Expected<Package> removePackage(std::string_view name);

// Every package of the database, by name; empty when the device has no database (or a damaged one).
std::vector<InstalledPackage> installedPackages();

// dpkg's order of versions ("1.0~rc1" < "1.0" < "1.0-1" < "1:0.9"): negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace device
