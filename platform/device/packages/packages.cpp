// Installing and removing a package: the checks of a package against the database (database.h), and the
// moves that install or remove it, planned whole before the database commits them.
#include "device/packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "control.h"
#include "database.h"
#include "deb_reader.h"
#include "device/paths.h"

namespace device {

using namespace database;

namespace {

namespace fs = std::filesystem;
using control::Stanza;

// A path of the device relative to its root, for a host path beneath it.
std::string relative(const Database& db, const fs::path& host) {
  // Works on the text alone and does not look at the disk, so both paths must be spelled from the
  // same root. ROOT/Library/x gives "Library/x", the form the moves use.
  return host.lexically_relative(db.root).string();
}

// The host path of a device path whose last part is not followed (a link there is replaced, not written
// through); empty when a folder on the way leads out of the root.
fs::path placeOf(const std::string& devicePath) {
  const fs::path path(devicePath);
  const fs::path folder = hostPath(path.parent_path().string());
  return folder.empty() ? fs::path() : folder / path.filename();
}

bool underDatabase(const std::string& devicePath) {
  const std::string db = kPackageDatabase;
  // The added slash keeps a neighbour such as "/var/lib/dpkg-old" from matching.
  return devicePath == db || devicePath.starts_with(db + "/");
}

// Which package (other than `except`) lists each path.
std::map<std::string, std::string> owners(const Database& db, std::string_view except) {
  std::map<std::string, std::string> owner;
  for (const Stanza& p : db.packages) {
    const std::string name = fieldOf(p, "Package");
    if (name == except) continue;
    // emplace keeps the first owner, so a folder listed by several packages is put down to the
    // first of them in the database. Listed folders have to be in the map as well: installing and
    // removing leave alone what another package lists.
    for (auto& path : db.filesOf(name)) owner.emplace(std::move(path), name);
  }
  return owner;
}

// Follows links, so a link to a folder counts as a folder; isRealDirectory below is for places
// where the link itself matters.
bool isDirectory(const fs::path& host) {
  struct stat info {};
  return ::stat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder itself, not a link to one.
bool isRealDirectory(const fs::path& host) {
  struct stat info {};
  return ::lstat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Checks that the dependencies of a control stanza are met; the error names the unmet ones in a sentence.
base::Expected<> checkDepends(const Database& db, const Stanza& stanza, const std::string& name) {
  std::map<std::string, std::string> installed;  // name -> version, Provides with no version
  for (const Stanza& p : db.packages) {
    // The package being installed is left out, so an older version of it cannot meet the new
    // version's dependencies.
    if (stateOf(p) != "installed" || fieldOf(p, "Package") == name) continue;
    // Assigning here but using emplace for Provides lets a real version win over a provided name,
    // whichever package comes first in the database.
    installed[fieldOf(p, "Package")] = fieldOf(p, "Version");
    if (auto provides = control::parseDepends(fieldOf(p, "Provides")))
      for (const auto& group : *provides)
        for (const auto& r : group) installed.emplace(r.name, "");
  }
  for (const char* field : {"Pre-Depends", "Depends"}) {
    const std::string* text = control::find(stanza, field);
    if (!text || text->empty()) continue;
    auto groups = control::parseDepends(*text);
    if (!groups)
      return base::unexpected("its " + std::string(field) + " field is malformed: " + groups.error());
    for (const auto& group : *groups) {
      // A group lists alternatives and one is enough, but each group of the field must be met. A
      // name that is only provided has an empty version, so it meets "foo" but not "foo (>= 1.0)".
      bool met = std::any_of(group.begin(), group.end(), [&](const control::Relation& r) {
        auto it = installed.find(r.name);
        return it != installed.end() &&
               (it->second.empty() ? r.op.empty() : control::satisfies(it->second, r));
      });
      if (met) continue;
      // Tells both sides: for "a (>= 2) | b" with only a 1.0 installed, `wanted` names both
      // alternatives and `found` is "a 1.0".
      std::string wanted, found;
      for (const auto& r : group) {
        wanted += (wanted.empty() ? "" : " | ") + r.text;
        auto it = installed.find(r.name);
        if (it != installed.end())
          found +=
              (found.empty() ? "" : ", ") + r.name + " " + (it->second.empty() ? "(provided)" : it->second);
      }
      return base::unexpected("it depends on " + wanted + ", and the device has " +
                              (found.empty() ? "no such package" : found));
    }
  }
  return {};
}

// The moves that retire the package's database files (its list and control files).
void retireInfo(const Database& db, std::string_view name, std::vector<Move>& moves, size_t& retired) {
  // Given an error code, the iterator does not throw when the folder cannot be opened; the loop
  // then has nothing to visit.
  std::error_code error;
  const std::string prefix = std::string(name) + ".";
  for (const auto& entry : fs::directory_iterator(db.dir / "info", error)) {
    const std::string file = entry.path().filename().string();
    // A second dot means another package: for "foo" the file "foo.list" matches, while
    // "foo.bar.list" belongs to "foo.bar" and stays. The caller's `retired` is counted on, so that
    // names under "old/" do not clash.
    if (file.starts_with(prefix) && file.find('.', prefix.size()) == std::string::npos)
      moves.push_back({Move::Kind::Retire, relative(db, entry.path()), "old/" + std::to_string(retired++)});
  }
}

}  // namespace

const char* deviceArchitecture() {
  return VITREO_DEVICE_ARCHITECTURE;
}

int compareVersions(std::string_view a, std::string_view b) {
  return control::compareVersions(a, b);
}

base::Expected<> openPackageDatabase() {
  Database db;
  return open(db);
}

// Reads the status file directly instead of calling open(), so listing does none of the work of
// opening. A missing root, a missing file and text that does not parse each give an empty list; a
// stanza without a Package field is passed over.
std::vector<InstalledPackage> installedPackages() {
  std::vector<InstalledPackage> list;
  if (root().empty()) return list;
  const fs::path dir = hostPath(kPackageDatabase);
  auto text = dir.empty() ? std::nullopt : readText(dir / kStatus);
  if (!text) return list;
  auto stanzas = control::parse(*text);
  if (!stanzas) return list;
  for (const Stanza& s : *stanzas)
    if (control::find(s, "Package"))
      list.push_back({fieldOf(s, "Package"), fieldOf(s, "Version"), stateOf(s)});
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

// Goes in three stages: read and check the archive, plan each change as a Move, hand the whole
// plan to commit(). The checks all come before commit(), so a refusal returns with no member moved
// into place. A Move names a path relative to the root and, where a file is placed or retired, a
// name within the staging folder.
base::Expected<Package> installPackage(const fs::path& deb, const PackageLimits& limits) {
  Package out;
  const std::string file = deb.filename().string();
  auto fail = [&](const std::string& why) -> base::Expected<Package> {
    return base::unexpected(file + ": " + why);
  };
  Database db;
  if (auto opened = open(db); !opened) return fail(opened.error());
  Staging staging(db.dir / kStaging);
  if (!staging.make()) return fail(systemError("cannot make the staging folder"));

  // The archive, unpacked into the staging folder.
  auto contents = deb::read(deb, staging.path / "data", limits);
  if (!contents) return fail(contents.error());
  // The staged files on the disk before any is moved into place: one sync of the file system, not one a file.
  if (!inScratchRoot(db.dir)) {
    // syncfs writes out the whole file system that holds the folder, so one descriptor on the
    // folder covers all the files staged in it.
    int fd = ::open(staging.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) return fail(systemError("cannot write the staged files to the disk"));
  }

  // The control file.
  auto stanzas = control::parse(contents->control);
  if (!stanzas) return fail("its control file is malformed: " + stanzas.error());
  if (stanzas->size() != 1)
    return fail("its control file holds " + std::to_string(stanzas->size()) + " stanzas, not one");
  Stanza& stanza = stanzas->front();
  for (const char* field : {"Package", "Version", "Architecture"})
    if (fieldOf(stanza, field).empty())
      return fail("its control file has no " + std::string(field) + " field");
  const std::string name = fieldOf(stanza, "Package"), version = fieldOf(stanza, "Version");
  const std::string architecture = fieldOf(stanza, "Architecture");
  // Has to come before the name is made part of file names such as "info/NAME.list".
  if (!control::validName(name)) return fail("\"" + name + "\" is not a package name");
  if (auto valid = control::checkVersion(version); !valid)
    return fail("its version \"" + version + "\" " + valid.error());
  if (architecture != "all" && architecture != deviceArchitecture())
    return fail("it is built for " + architecture + ", and this device is " + deviceArchitecture());
  if (isOwnPackage(name)) return fail(name + " is the device's own package");
  if (auto met = checkDepends(db, stanza, name); !met) return fail(met.error());
  out.name = name;
  out.version = version;

  // Where each member goes, and what it would replace.
  const auto owner = owners(db, name);
  std::vector<Move> moves, retirements;
  std::string list = "/.\n";
  // `listed` holds device paths as the package spells them; `planned` holds the folders to be
  // made, by where they really lie. Two spellings that meet through a link thus give two lines in
  // the list but one MakeDir.
  std::set<std::string> listed, planned;
  std::map<std::string, deb::Member::Kind> kinds;
  size_t retired = 0;
  // Asked for members that are not folders: such a path belongs to one package, while a folder may
  // be shared by several.
  auto unowned = [&](const std::string& path) -> base::Expected<> {
    auto it = owner.find(path);
    if (it == owner.end()) return {};
    return base::unexpected(name + " would replace " + path + ", a file of the package " + it->second);
  };
  // Records a folder and plans to make it if the device lacks it, both for the parents of a member
  // and for folder members. A path is dealt with once, at its first mention, and a folder already
  // on the device keeps its mode.
  auto folder = [&](const std::string& path, unsigned mode) -> base::Expected<> {
    if (!listed.insert(path).second) return {};
    list += path + "\n";
    const fs::path host = hostPath(path);
    if (host.empty())
      return base::unexpected("the folder " + path + ": a symbolic link in the device root leads outside it");
    // A package may name a database folder that exists already, but may not plan a new one there.
    if (underDatabase("/" + relative(db, host)) && !isDirectory(host))
      return base::unexpected("the member " + path + " lies in the device's package database");
    if (isDirectory(host) || planned.count(relative(db, host))) return {};
    if (lexists(host))
      return base::unexpected("the member " + path + " is a folder, and the device has a file there");
    planned.insert(relative(db, host));
    moves.push_back({Move::Kind::MakeDir, relative(db, host), {}, mode});
    return {};
  };
  for (size_t i = 0; i < contents->members.size(); ++i) {
    const deb::Member& m = contents->members[i];
    // Its folders first, made when missing; nothing may lie beneath a member that is not a folder.
    for (size_t slash = m.path.find('/', 1); slash != std::string::npos;
         slash = m.path.find('/', slash + 1)) {
      // For "/Library/x/y" this gives "/Library" and then "/Library/x", so an outer folder is
      // planned ahead of the one inside it.
      const std::string parent = m.path.substr(0, slash);
      if (auto k = kinds.find(parent); k != kinds.end() && k->second != deb::Member::Kind::Directory)
        return fail("the member " + m.path + " lies beneath " + parent +
                    ", which the package makes no folder");
      if (auto made = folder(parent, 0755); !made) return fail(made.error());
    }
    kinds[m.path] = m.kind;
    if (m.kind == deb::Member::Kind::Directory) {
      if (auto made = folder(m.path, m.mode); !made) return fail(made.error());
      continue;
    }
    listed.insert(m.path);
    list += m.path + "\n";
    const fs::path target = placeOf(m.path);
    if (target.empty())
      return fail("the member " + m.path + ": a symbolic link in the device root leads outside it");
    // The same path with links among its folders followed. A package can spell a path through a
    // linked folder, so the database test uses this form and ownership is asked for both.
    const std::string resolved = "/" + relative(db, target);
    if (underDatabase(resolved) || resolved == "/" + std::string(kRootMarker))
      return fail("the member " + m.path + " lies in the device's package database");
    for (const std::string& path : {m.path, resolved})
      if (auto free = unowned(path); !free) return fail(free.error());
    // A link to a folder is not refused here and is retired like a file. A true folder is, because
    // retiring it would take away everything in it.
    if (isRealDirectory(target))
      return fail("the member " + m.path + " would replace a folder of the device");
    if (m.kind == deb::Member::Kind::Symlink) {
      if (m.target.front() == '/')
        return fail("the member " + m.path + " is a symbolic link to the absolute path " + m.target +
                    ", which leads out of the device root");
      // Where the link points, from the folder it really lies in.
      int depth = 0;
      // Hides the Package called `out` until the end of this block.
      bool out = false;
      fs::path from = fs::path(resolved).parent_path();
      // Counts the link's folder, then walks the target. From "/Library/x" the depth starts at 2:
      // "../../etc" goes 1, 0, 1 and is allowed, while "../../../etc" reaches -1 and is refused.
      // Once set, `out` stays set, so a target that comes back in is refused too.
      for (const auto& part : from) depth += part != "/" && !part.empty();
      for (const auto& part : fs::path(m.target)) {
        if (part == "..")
          out = out || --depth < 0;
        else if (part != "." && !part.empty())
          ++depth;
      }
      if (out)
        return fail("the member " + m.path + " is a symbolic link to " + m.target +
                    ", which leads out of the device root");
    }
    // Whatever lies at the target, from an older version or from no package, is set aside under a
    // fresh number, planned ahead of the Place for the same path.
    if (lexists(target))
      moves.push_back({Move::Kind::Retire, relative(db, target), "old/" + std::to_string(retired++)});
    // `i` counts as deb::read did when it named the staged files, folders included, so skipping
    // folders in the count would place the wrong files.
    moves.push_back({Move::Kind::Place, relative(db, target), "data/" + std::to_string(i)});
  }

  // What an installed version had and this one has not: its files retired, its folders removed when empty.
  std::vector<std::string> oldFolders;
  for (const std::string& path : db.filesOf(name)) {
    // Left alone are paths the new version lists again and paths another package lists, such as a
    // shared folder.
    if (listed.count(path) || owner.count(path)) continue;
    const fs::path host = placeOf(path);
    if (host.empty()) continue;
    if (isRealDirectory(host))
      oldFolders.push_back(relative(db, host));
    else if (lexists(host))
      moves.push_back({Move::Kind::Retire, relative(db, host), "old/" + std::to_string(retired++)});
  }
  std::sort(oldFolders.rbegin(), oldFolders.rend());  // deepest first
  for (const auto& f : oldFolders) moves.push_back({Move::Kind::RemoveDir, f, {}});

  // The package's database files: the old ones retired, the new ones placed.
  retireInfo(db, name, moves, retired);
  std::vector<std::pair<std::string, std::string>> info = {{"list", list}};
  // Names with a dot are left out: retireInfo matches only "NAME." and an ending without a dot, so
  // it would not find such a file again.
  for (const auto& [control, text] : contents->controlFiles)
    if (control.find('.') == std::string::npos && control::validName(control + "x"))
      info.emplace_back(control, text);
  for (size_t i = 0; i < info.size(); ++i) {
    // The "info-" prefix keeps these apart from the members, whose staged names are bare numbers.
    const std::string staged = "data/info-" + std::to_string(i);
    if (!writeText(staging.path / staged, info[i].second))
      return fail(systemError("cannot stage the package database"));
    moves.push_back(
        {Move::Kind::Place, relative(db, db.dir / "info" / (name + "." + info[i].first)), staged});
  }

  // Its status stanza: as the control file gives it, with dpkg's Status after the name.
  Stanza record = {{"Package", name}, {"Status", "install ok installed"}};
  // A Status in the archive's control file is dropped, so the state comes from here alone; the
  // other fields keep their order.
  for (const auto& field : stanza)
    if (field.name != "Package" && field.name != "Status") record.push_back(field);
  // The stanza of a replaced version goes first, so the name ends up with one. Only the copy in
  // memory changes; commit() receives it as text.
  db.packages.erase(std::remove_if(db.packages.begin(), db.packages.end(),
                                   [&](const Stanza& p) { return fieldOf(p, "Package") == name; }),
                    db.packages.end());
  db.packages.push_back(std::move(record));
  if (auto committed = commit(db, staging.path, moves, db.statusText()); !committed)
    return fail(committed.error());
  return out;
}

// Same pattern as installing: checks, then a plan of moves, then commit(). Files are retired into
// the staging folder rather than deleted on the spot, which is why a removal needs one too.
base::Expected<Package> removePackage(std::string_view name) {
  Package out;
  auto fail = [](const std::string& why) -> base::Expected<Package> { return base::unexpected(why); };
  Database db;
  if (auto opened = open(db); !opened) return fail(opened.error());
  const Stanza* stanza = db.find(name);
  if (!stanza) return fail(std::string(name) + " is not installed");
  if (isOwnPackage(name))
    return fail(std::string(name) + " is the device's own package and cannot be removed");
  out.name = name;
  // `stanza` points into db.packages, so it is read here, ahead of the erase below that makes it
  // invalid.
  out.version = fieldOf(*stanza, "Version");
  // A package another one depends on stays.
  for (const Stanza& other : db.packages) {
    const std::string otherName = fieldOf(other, "Package");
    if (otherName == name || stateOf(other) != "installed") continue;
    for (const char* field : {"Pre-Depends", "Depends"}) {
      auto groups = control::parseDepends(fieldOf(other, field));
      // A field that does not parse is passed over and does not hold up the removal.
      if (!groups) continue;
      for (const auto& group : *groups) {
        bool needs = std::any_of(group.begin(), group.end(), [&](const auto& r) { return r.name == name; });
        // Another installed alternative keeps the group met: with "a | b", a may go while b stays.
        // This bool hides the stanza called `other` inside the loop.
        bool other = std::any_of(group.begin(), group.end(), [&](const auto& r) {
          return r.name != name && db.find(r.name) && stateOf(*db.find(r.name)) == "installed";
        });
        if (needs && !other)
          return fail(std::string(name) + " cannot be removed: " + otherName + " depends on it");
      }
    }
  }
  Staging staging(db.dir / kStaging);
  if (!staging.make()) return fail(systemError("cannot make the staging folder"));
  const auto owner = owners(db, name);
  std::vector<Move> moves;
  std::vector<std::string> folders;
  size_t retired = 0;
  auto files = db.filesOf(name);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    // A path that another package lists as well stays, which keeps shared folders in place.
    if (owner.count(*it)) continue;
    const fs::path host = placeOf(*it);
    // Paths in the database folder are left to retireInfo, and a path whose folders lead out of
    // the root is not touched.
    if (host.empty() || underDatabase("/" + relative(db, host))) continue;
    // A link to a folder is no real folder, so the link itself is retired and what it points to
    // stays.
    if (isRealDirectory(host))
      folders.push_back(relative(db, host));
    else if (lexists(host))
      moves.push_back({Move::Kind::Retire, relative(db, host), "old/" + std::to_string(retired++)});
  }
  // Reverse text order puts a path ahead of its own prefix: "Library/x/y" comes before
  // "Library/x", so a folder's subfolders have their turn before it does.
  std::sort(folders.rbegin(), folders.rend());
  for (const auto& f : folders) moves.push_back({Move::Kind::RemoveDir, f, {}});
  retireInfo(db, name, moves, retired);
  db.packages.erase(std::remove_if(db.packages.begin(), db.packages.end(),
                                   [&](const Stanza& p) { return fieldOf(p, "Package") == name; }),
                    db.packages.end());
  // statusText() is taken after the erase, so the text handed over no longer has this package's
  // stanza.
  if (auto committed = commit(db, staging.path, moves, db.statusText()); !committed)
    return fail(committed.error());
  return out;
}

}  // namespace device
