// The package database: its files, the journal of an operation's moves, recovering from a killed one.
#include "database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/files.h"
#include "device/packages.h"
#include "device/paths.h"

namespace device::database {

namespace fs = std::filesystem;
using control::Stanza;

namespace {

constexpr size_t kMaxDatabaseFile = size_t(64) << 20;

// The device's own packages: what it provides, and the folders that are theirs.
struct OwnPackage {
  const char* name;
  const char* version;
  const char* section;
  const char* description;
  // Written to the package's list as they stand; open() also makes the folders among them.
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

}  // namespace

bool isOwnPackage(std::string_view name) {
  const auto& own = ownPackages();
  return std::any_of(own.begin(), own.end(), [&](const OwnPackage& p) { return p.name == name; });
}

// Call it before anything else can change errno. EIO stands in when errno is zero, so the text
// does not report success as the reason.
std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno ? errno : EIO);
}

// lstat looks at the link itself, so a link whose target is gone still counts as something there.
bool lexists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A missing file and an unreadable one look the same here; where the difference matters, as in
// open(), lexists() tells them apart.
std::optional<std::string> readText(const fs::path& path) {
  auto bytes = readFileBounded(path, kMaxDatabaseFile);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool writeText(const fs::path& path, const std::string& text) {
  return writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string fieldOf(const Stanza& stanza, std::string_view name) {
  const std::string* value = control::find(stanza, name);
  return value ? *value : std::string();
}

std::string stateOf(const Stanza& stanza) {
  std::string status = fieldOf(stanza, "Status");
  // "install ok installed" gives "installed"; a value without a space is returned whole, and a
  // missing field gives "".
  size_t space = status.rfind(' ');
  return space == std::string::npos ? status : status.substr(space + 1);
}

Database::~Database() {
  // Closing the descriptor releases the flock taken in open(), so the lock lasts as long as the
  // Database.
  if (lock >= 0) ::close(lock);
}

// Names compare exactly, with case. The pointer leads into `packages`, so adding a package can
// invalidate it.
const Stanza* Database::find(std::string_view name) const {
  for (const Stanza& p : packages)
    if (fieldOf(p, "Package") == name) return &p;
  return nullptr;
}

fs::path Database::listOf(std::string_view name) const {
  return dir / "info" / (std::string(name) + ".list");
}

// A package without a readable list yields no files rather than an error.
std::vector<std::string> Database::filesOf(std::string_view name) const {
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

std::string Database::statusText() const {
  std::vector<const Stanza*> sorted;
  // Pointers are sorted rather than the stanzas, so `packages` keeps its order and earlier results
  // of find() stay valid.
  for (const Stanza& p : packages) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(),
            [](const Stanza* a, const Stanza* b) { return fieldOf(*a, "Package") < fieldOf(*b, "Package"); });
  std::string text;
  for (const Stanza* p : sorted) text += control::format(*p) + "\n";
  return text;
}

namespace {

// These words are the journal's format, which parseJournal reads back, as well as part of commit's
// error messages; a change here needs the same change there.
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

// One line a move, four fields with tabs between: placing data/3 at usr/bin/foo with mode 0755
// gives "place", "usr/bin/foo", "data/3" and "493", the mode in decimal. Neither path may hold a
// tab or a newline, since parseJournal splits at them.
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
    // Empty fields are kept, so a move with no staged path still has four parts.
    parts.push_back(line.substr(from));
    if (parts.size() != 4) return std::nullopt;
    // The kind starts as MakeDir, so the chain below only has to refuse a word that is not "mkdir"
    // in its last branch.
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
      // The owner's bits are added so that later moves can put files inside: 0555 becomes 0755.
      // mkdir fails on a folder that already exists, so a plan may list only missing ones.
      return ::mkdir(target.c_str(), m.mode | 0700) == 0;
    case Move::Kind::Place:
      // rename replaces a file already at the target, so an earlier copy has to be retired by a
      // move before this one, or undo() could not bring it back.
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
    // rmdir takes only an empty folder, so what was placed inside must be taken out first.
    case Move::Kind::MakeDir:
      ::rmdir(target.c_str());
      break;
    case Move::Kind::Place:
      // A staged file still in place means this move was never made, and whatever is at the target
      // is not ours to take.
      if (!lexists(staged) && lexists(target)) ::rename(target.c_str(), staged.c_str());
      break;
    case Move::Kind::Retire:
      // The staged copy exists only if the file was retired; renaming it back also replaces
      // anything now at the target.
      if (lexists(staged)) ::rename(staged.c_str(), target.c_str());
      break;
    case Move::Kind::RemoveDir:
      if (!lexists(target)) ::mkdir(target.c_str(), m.mode);
      break;
  }
}

// Goes backwards from the last of the first `made` moves, because later moves build on earlier
// ones: a file placed in a new folder goes back to staging before the folder is removed.
void undoAll(const std::vector<Move>& moves, size_t made, const fs::path& root, const fs::path& staging) {
  for (size_t i = made; i-- > 0;) undo(moves[i], root, staging);
}

// Finishes or undoes what a killed operation left in the staging folder, then removes it.
void recover(const Database& db) {
  const fs::path staging = db.dir / kStaging;
  if (!lexists(staging)) return;
  auto journal = readText(staging / "journal");
  // Without a whole journal there is nothing to undo: commit() makes its first move only after the
  // journal is written.
  auto moves = journal ? parseJournal(*journal) : std::nullopt;
  if (moves) {
    auto intended = readText(staging / "status.new");
    auto current = readText(db.dir / kStatus);
    // Equal texts mean the status file was replaced, so the operation was complete. Otherwise
    // every move is undone, since the journal does not say how far it got; undo() finds out for
    // each from what is on disk.
    if (!(intended && current && *intended == *current)) undoAll(*moves, moves->size(), db.root, staging);
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

}  // namespace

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
  // O_CLOEXEC keeps the descriptor from programs started later, which would otherwise hold the
  // lock on after this process closed it. O_NOFOLLOW refuses a link in the lock file's place.
  db.lock = ::open((db.dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (db.lock < 0) return base::unexpected(systemError("cannot open the package database's lock"));
  // LOCK_NB makes a second operation fail at once instead of waiting for the first.
  if (::flock(db.lock, LOCK_EX | LOCK_NB) != 0)
    return base::unexpected("the package database is in use by another operation");
  // Only under the lock: without it, the staging folder could belong to an operation still
  // running, and its moves would be undone beneath it.
  recover(db);
  if (auto text = readText(db.dir / kStatus)) {
    auto stanzas = control::parse(*text);
    if (!stanzas)
      return base::unexpected("the package database is damaged (status, " + stanzas.error() + ")");
    for (Stanza& s : *stanzas)
      if (control::find(s, "Package")) db.packages.push_back(std::move(s));
  } else if (lexists(db.dir / kStatus)) {
    // A missing status file is a new database, but one that exists and cannot be read stops here;
    // going on would replace it with the device's own packages alone.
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
        // "/usr/bin" does not contain "/bin/" and is made as a folder; "/usr/bin/killall" does,
        // and is only listed.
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
  // The status file is rewritten only when a package was added, and after the lists of those
  // packages.
  if (added && !writeText(db.dir / kStatus, db.statusText()))
    return base::unexpected(systemError("cannot write the package database"));
  return {};
}

base::Expected<> commit(const Database& db, const fs::path& staging, const std::vector<Move>& moves,
                        const std::string& status) {
  // The journal goes last: once it is there, recover() also has the status.new it compares with. A
  // process killed between the two writes has made no move, and the staging folder is simply
  // removed.
  if (!writeText(staging / "status.new", status) || !writeText(staging / "journal", journalOf(moves)))
    return base::unexpected(systemError("cannot write the package database's journal"));
  for (size_t i = 0; i < moves.size(); ++i) {
    if (make(moves[i], db.root, staging)) continue;
    // The reason is taken before undoAll, whose own calls can change errno.
    std::string why = systemError("cannot " + std::string(nameOf(moves[i].kind)) + " /" + moves[i].target);
    // Move i failed and was not made, so only the i moves before it are undone.
    undoAll(moves, i, db.root, staging);
    return base::unexpected(std::move(why));
  }
  // Writes the same text as status.new; from here on recover() would take the operation as done
  // and leave its moves in place.
  if (!writeText(db.dir / kStatus, status)) {
    std::string why = systemError("cannot write the package database");
    undoAll(moves, moves.size(), db.root, staging);
    return base::unexpected(std::move(why));
  }
  return {};
}

}  // namespace device::database
