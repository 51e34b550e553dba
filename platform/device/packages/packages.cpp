// The package database, the checks of a package against it, and the moves that install or remove one.
//
// An operation is a list of moves, planned whole before any is made: folders made, staged members placed,
// files retired into the staging folder (an earlier copy, or a removed package's file), empty folders
// removed. The list is written to the staging folder ("journal") with the status file it ends in
// ("status.new") before the first move; the status file is written last and is the point of commit. Undoing a
// move is idempotent, so a failure undoes the moves made so far, and a database opened with a journal left
// behind either finds the new status in place (done: the staging folder goes) or undoes every move.
#include "device/packages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "control.h"
#include "deb_reader.h"
#include "device/files.h"
#include "device/paths.h"

namespace device {
namespace {

namespace fs = std::filesystem;
using control::Stanza;

constexpr size_t kMaxDatabaseFile = size_t(64) << 20;

const char* const kStatus = "status";
const char* const kStaging = "staging";

// The device's own packages: what it provides, and the folders that are theirs.
struct OwnPackage {
  const char* name;
  const char* version;
  const char* section;
  const char* description;
  std::vector<const char*> paths;
};

const std::vector<OwnPackage>& ownPackages() {
  static const std::vector<OwnPackage> packages = {
      {"firmware",
       kSystemVersion,
       "System",
       "the device's system software",
       {"/usr", "/usr/bin", "/usr/bin/killall"}},
      {"mobilesubstrate",
       VITREO_VERSION,
       "Development",
       "the substrate loader: loads the tweak libraries whose filters name the app",
       {"/Library", "/Library/MobileSubstrate", "/Library/MobileSubstrate/DynamicLibraries"}},
      {"preferenceloader",
       VITREO_VERSION,
       "System",
       "shows the Settings entries of tweaks' preference bundles",
       {"/Library", "/Library/PreferenceBundles", "/Library/PreferenceLoader",
        "/Library/PreferenceLoader/Preferences"}},
  };
  return packages;
}

bool isOwnPackage(std::string_view name) {
  const auto& own = ownPackages();
  return std::any_of(own.begin(), own.end(), [&](const OwnPackage& p) { return p.name == name; });
}

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno ? errno : EIO);
}

bool lexists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> readText(const fs::path& path) {
  auto bytes = readFileBounded(path, kMaxDatabaseFile);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

[[nodiscard]] bool writeText(const fs::path& path, const std::string& text) {
  return writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string fieldOf(const Stanza& stanza, std::string_view name) {
  const std::string* value = control::find(stanza, name);
  return value ? *value : std::string();
}

// dpkg's state word, the last of "Status: install ok installed".
std::string stateOf(const Stanza& stanza) {
  std::string status = fieldOf(stanza, "Status");
  size_t space = status.rfind(' ');
  return space == std::string::npos ? status : status.substr(space + 1);
}

// ---- The database ----------------------------------------------------------------------------------------

struct Database {
  fs::path root, dir;  // host paths of the device root and of /var/lib/dpkg
  std::vector<Stanza> packages;
  int lock = -1;

  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    if (lock >= 0) ::close(lock);
  }

  const Stanza* find(std::string_view name) const {
    for (const Stanza& p : packages)
      if (fieldOf(p, "Package") == name) return &p;
    return nullptr;
  }
  fs::path listOf(std::string_view name) const { return dir / "info" / (std::string(name) + ".list"); }
  // The paths in the package's list, "/." left out.
  std::vector<std::string> filesOf(std::string_view name) const {
    std::vector<std::string> files;
    auto text = readText(listOf(name));
    if (!text) return files;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(start, end - start);
      if (!line.empty() && line != "/.") files.push_back(std::move(line));
      start = end + 1;
    }
    return files;
  }
  std::string statusText() const {
    std::vector<const Stanza*> sorted;
    for (const Stanza& p : packages) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](const Stanza* a, const Stanza* b) {
      return fieldOf(*a, "Package") < fieldOf(*b, "Package");
    });
    std::string text;
    for (const Stanza* p : sorted) text += control::format(*p) + "\n";
    return text;
  }
};

// ---- Moves -----------------------------------------------------------------------------------------------

struct Move {
  enum class Kind { MakeDir, Place, Retire, RemoveDir } kind;
  std::string target;  // relative to the device root (host folders resolved)
  std::string staged;  // relative to the staging folder: "data/N" placed, or "old/N" retired into
  unsigned mode = 0755;
};

const char* nameOf(Move::Kind kind) {
  switch (kind) {
    case Move::Kind::MakeDir:
      return "mkdir";
    case Move::Kind::Place:
      return "place";
    case Move::Kind::Retire:
      return "retire";
    case Move::Kind::RemoveDir:
      return "rmdir";
  }
  return "";
}

std::string journalOf(const std::vector<Move>& moves) {
  std::string text;
  for (const Move& m : moves)
    text += std::string(nameOf(m.kind)) + "\t" + m.target + "\t" + m.staged + "\t" + std::to_string(m.mode) +
            "\n";
  return text;
}

std::optional<std::vector<Move>> parseJournal(const std::string& text) {
  std::vector<Move> moves;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;  // cut short: it was never written whole
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      parts.push_back(line.substr(from, tab - from));
    parts.push_back(line.substr(from));
    if (parts.size() != 4) return std::nullopt;
    Move m{Move::Kind::MakeDir, parts[1], parts[2], unsigned(std::strtoul(parts[3].c_str(), nullptr, 10))};
    if (parts[0] == "place")
      m.kind = Move::Kind::Place;
    else if (parts[0] == "retire")
      m.kind = Move::Kind::Retire;
    else if (parts[0] == "rmdir")
      m.kind = Move::Kind::RemoveDir;
    else if (parts[0] != "mkdir")
      return std::nullopt;
    moves.push_back(std::move(m));
  }
  return moves;
}

[[nodiscard]] bool make(const Move& m, const fs::path& root, const fs::path& staging) {
  const fs::path target = root / m.target;
  switch (m.kind) {
    case Move::Kind::MakeDir:
      return ::mkdir(target.c_str(), m.mode | 0700) == 0;
    case Move::Kind::Place:
      return ::rename((staging / m.staged).c_str(), target.c_str()) == 0;
    case Move::Kind::Retire:
      return ::rename(target.c_str(), (staging / m.staged).c_str()) == 0;
    case Move::Kind::RemoveDir:
      ::rmdir(target.c_str());  // a folder that still holds something stays: that is not a failure
      return true;
  }
  return false;
}

// Undoes the move if it was made; harmless if it was not.
void undo(const Move& m, const fs::path& root, const fs::path& staging) {
  const fs::path target = root / m.target, staged = staging / m.staged;
  switch (m.kind) {
    case Move::Kind::MakeDir:
      ::rmdir(target.c_str());
      break;
    case Move::Kind::Place:
      if (!lexists(staged) && lexists(target)) ::rename(target.c_str(), staged.c_str());
      break;
    case Move::Kind::Retire:
      if (lexists(staged)) ::rename(staged.c_str(), target.c_str());
      break;
    case Move::Kind::RemoveDir:
      if (!lexists(target)) ::mkdir(target.c_str(), m.mode);
      break;
  }
}

void undoAll(const std::vector<Move>& moves, size_t made, const fs::path& root, const fs::path& staging) {
  for (size_t i = made; i-- > 0;) undo(moves[i], root, staging);
}

// Finishes or undoes what a killed operation left in the staging folder, then removes it.
void recover(const Database& db) {
  const fs::path staging = db.dir / kStaging;
  if (!lexists(staging)) return;
  auto journal = readText(staging / "journal");
  auto moves = journal ? parseJournal(*journal) : std::nullopt;
  if (moves) {
    auto intended = readText(staging / "status.new");
    auto current = readText(db.dir / kStatus);
    if (!(intended && current && *intended == *current)) undoAll(*moves, moves->size(), db.root, staging);
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

// Opens, locks, recovers and completes the database; the error says why not.
base::Expected<> open(Database& db) {
  db.root = root();
  if (db.root.empty()) return base::unexpected("no device root is set");
  db.dir = hostPath(kPackageDatabase);
  if (db.dir.empty())
    return base::unexpected(
        "the package database's folder: a symbolic link in the device root leads outside it");
  std::error_code error;
  fs::create_directories(db.dir / "info", error);
  if (error) return base::unexpected("cannot make the package database: " + error.message());
  db.lock = ::open((db.dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (db.lock < 0) return base::unexpected(systemError("cannot open the package database's lock"));
  if (::flock(db.lock, LOCK_EX | LOCK_NB) != 0)
    return base::unexpected("the package database is in use by another operation");
  recover(db);
  if (auto text = readText(db.dir / kStatus)) {
    auto stanzas = control::parse(*text);
    if (!stanzas)
      return base::unexpected("the package database is damaged (status, " + stanzas.error() + ")");
    for (Stanza& s : *stanzas)
      if (control::find(s, "Package")) db.packages.push_back(std::move(s));
  } else if (lexists(db.dir / kStatus)) {
    return base::unexpected(systemError("cannot read the package database"));
  }
  bool added = false;
  for (const OwnPackage& own : ownPackages()) {
    if (db.find(own.name)) continue;
    std::string list = "/.\n";
    for (const char* path : own.paths) {
      list += std::string(path) + "\n";
      // Its folders are the device's; its files (killall) the device installs itself.
      if (std::string_view(path).find("/bin/") == std::string_view::npos) {
        const fs::path folder = hostPath(path);
        if (!folder.empty()) fs::create_directories(folder, error);
      }
    }
    if (!writeText(db.listOf(own.name), list))
      return base::unexpected(systemError("cannot write the package database"));
    db.packages.push_back({{"Package", own.name},
                           {"Status", "install ok installed"},
                           {"Priority", "required"},
                           {"Section", own.section},
                           {"Maintainer", "Vitreo device"},
                           {"Architecture", deviceArchitecture()},
                           {"Version", own.version},
                           {"Description", own.description}});
    added = true;
  }
  if (added && !writeText(db.dir / kStatus, db.statusText()))
    return base::unexpected(systemError("cannot write the package database"));
  return {};
}

// Makes the moves, then writes the status file; on a failure undoes them. The error says why not.
base::Expected<> commit(const Database& db, const fs::path& staging, const std::vector<Move>& moves,
                        const std::string& status) {
  if (!writeText(staging / "status.new", status) || !writeText(staging / "journal", journalOf(moves)))
    return base::unexpected(systemError("cannot write the package database's journal"));
  for (size_t i = 0; i < moves.size(); ++i) {
    if (make(moves[i], db.root, staging)) continue;
    std::string why = systemError("cannot " + std::string(nameOf(moves[i].kind)) + " /" + moves[i].target);
    undoAll(moves, i, db.root, staging);
    return base::unexpected(std::move(why));
  }
  if (!writeText(db.dir / kStatus, status)) {
    std::string why = systemError("cannot write the package database");
    undoAll(moves, moves.size(), db.root, staging);
    return base::unexpected(std::move(why));
  }
  return {};
}

// The staging folder of one operation; removed when it ends, whatever happened.
struct Staging {
  fs::path path;
  explicit Staging(fs::path p) : path(std::move(p)) {}
  ~Staging() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  [[nodiscard]] bool make() {
    std::error_code error;
    return fs::create_directory(path, error) && fs::create_directory(path / "data", error) &&
           fs::create_directory(path / "old", error);
  }
};

// A path of the device relative to its root, for a host path beneath it.
std::string relative(const Database& db, const fs::path& host) {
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
  return devicePath == db || devicePath.starts_with(db + "/");
}

// Which package (other than `except`) lists each path.
std::map<std::string, std::string> owners(const Database& db, std::string_view except) {
  std::map<std::string, std::string> owner;
  for (const Stanza& p : db.packages) {
    const std::string name = fieldOf(p, "Package");
    if (name == except) continue;
    for (auto& path : db.filesOf(name)) owner.emplace(std::move(path), name);
  }
  return owner;
}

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
    if (stateOf(p) != "installed" || fieldOf(p, "Package") == name) continue;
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
      bool met = std::any_of(group.begin(), group.end(), [&](const control::Relation& r) {
        auto it = installed.find(r.name);
        return it != installed.end() &&
               (it->second.empty() ? r.op.empty() : control::satisfies(it->second, r));
      });
      if (met) continue;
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
  std::error_code error;
  const std::string prefix = std::string(name) + ".";
  for (const auto& entry : fs::directory_iterator(db.dir / "info", error)) {
    const std::string file = entry.path().filename().string();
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
  std::set<std::string> listed, planned;
  std::map<std::string, deb::Member::Kind> kinds;
  size_t retired = 0;
  auto unowned = [&](const std::string& path) -> base::Expected<> {
    auto it = owner.find(path);
    if (it == owner.end()) return {};
    return base::unexpected(name + " would replace " + path + ", a file of the package " + it->second);
  };
  auto folder = [&](const std::string& path, unsigned mode) -> base::Expected<> {
    if (!listed.insert(path).second) return {};
    list += path + "\n";
    const fs::path host = hostPath(path);
    if (host.empty())
      return base::unexpected("the folder " + path + ": a symbolic link in the device root leads outside it");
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
    const std::string resolved = "/" + relative(db, target);
    if (underDatabase(resolved) || resolved == "/" + std::string(kRootMarker))
      return fail("the member " + m.path + " lies in the device's package database");
    for (const std::string& path : {m.path, resolved})
      if (auto free = unowned(path); !free) return fail(free.error());
    if (isRealDirectory(target))
      return fail("the member " + m.path + " would replace a folder of the device");
    if (m.kind == deb::Member::Kind::Symlink) {
      if (m.target.front() == '/')
        return fail("the member " + m.path + " is a symbolic link to the absolute path " + m.target +
                    ", which leads out of the device root");
      // Where the link points, from the folder it really lies in.
      int depth = 0;
      bool out = false;
      fs::path from = fs::path(resolved).parent_path();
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
    if (lexists(target))
      moves.push_back({Move::Kind::Retire, relative(db, target), "old/" + std::to_string(retired++)});
    moves.push_back({Move::Kind::Place, relative(db, target), "data/" + std::to_string(i)});
  }

  // What an installed version had and this one has not: its files retired, its folders removed when empty.
  std::vector<std::string> oldFolders;
  for (const std::string& path : db.filesOf(name)) {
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
  for (const auto& [control, text] : contents->controlFiles)
    if (control.find('.') == std::string::npos && control::validName(control + "x"))
      info.emplace_back(control, text);
  for (size_t i = 0; i < info.size(); ++i) {
    const std::string staged = "data/info-" + std::to_string(i);
    if (!writeText(staging.path / staged, info[i].second))
      return fail(systemError("cannot stage the package database"));
    moves.push_back(
        {Move::Kind::Place, relative(db, db.dir / "info" / (name + "." + info[i].first)), staged});
  }

  // Its status stanza: as the control file gives it, with dpkg's Status after the name.
  Stanza record = {{"Package", name}, {"Status", "install ok installed"}};
  for (const auto& field : stanza)
    if (field.name != "Package" && field.name != "Status") record.push_back(field);
  db.packages.erase(std::remove_if(db.packages.begin(), db.packages.end(),
                                   [&](const Stanza& p) { return fieldOf(p, "Package") == name; }),
                    db.packages.end());
  db.packages.push_back(std::move(record));
  if (auto committed = commit(db, staging.path, moves, db.statusText()); !committed)
    return fail(committed.error());
  return out;
}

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
  out.version = fieldOf(*stanza, "Version");
  // A package another one depends on stays.
  for (const Stanza& other : db.packages) {
    const std::string otherName = fieldOf(other, "Package");
    if (otherName == name || stateOf(other) != "installed") continue;
    for (const char* field : {"Pre-Depends", "Depends"}) {
      auto groups = control::parseDepends(fieldOf(other, field));
      if (!groups) continue;
      for (const auto& group : *groups) {
        bool needs = std::any_of(group.begin(), group.end(), [&](const auto& r) { return r.name == name; });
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
    if (owner.count(*it)) continue;
    const fs::path host = placeOf(*it);
    if (host.empty() || underDatabase("/" + relative(db, host))) continue;
    if (isRealDirectory(host))
      folders.push_back(relative(db, host));
    else if (lexists(host))
      moves.push_back({Move::Kind::Retire, relative(db, host), "old/" + std::to_string(retired++)});
  }
  std::sort(folders.rbegin(), folders.rend());
  for (const auto& f : folders) moves.push_back({Move::Kind::RemoveDir, f, {}});
  retireInfo(db, name, moves, retired);
  db.packages.erase(std::remove_if(db.packages.begin(), db.packages.end(),
                                   [&](const Stanza& p) { return fieldOf(p, "Package") == name; }),
                    db.packages.end());
  if (auto committed = commit(db, staging.path, moves, db.statusText()); !committed)
    return fail(committed.error());
  return out;
}

}  // namespace device
