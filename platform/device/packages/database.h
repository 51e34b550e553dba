// The package database in the device root, /var/lib/dpkg in dpkg's formats: opened locked, with what a killed
// operation left finished or undone and the device's own packages entered; the moves an operation plans, and
// their commit.
//
// An operation is a list of moves, planned whole before any is made: folders made, staged members placed,
// files retired into the staging folder (an earlier copy, or a removed package's file), empty folders
// removed. The list is written to the staging folder ("journal") with the status file it ends in
// ("status.new") before the first move; the status file is written last and is the point of commit. Undoing a
// move is idempotent, so a failure undoes the moves made so far, and a database opened with a journal left
// behind either finds the new status in place (done: the staging folder goes) or undoes every move.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "control.h"

namespace device::database {

inline constexpr const char* kStatus = "status";
inline constexpr const char* kStaging = "staging";

// Whether `name` is one of the device's own packages (firmware, mobilesubstrate, preferenceloader).
bool isOwnPackage(std::string_view name);
// `what` with errno's reason: "cannot write the package database: No space left on device".
std::string systemError(const std::string& what);
// Whether anything (a link too) is at `path`.
bool lexists(const std::filesystem::path& path);
// A database file's text; nothing when it is missing, unreadable or beyond what a database file may hold.
std::optional<std::string> readText(const std::filesystem::path& path);
// Replaces the file in one step; false when it could not.
[[nodiscard]] bool writeText(const std::filesystem::path& path, const std::string& text);
// A field's value, "" when the stanza has none.
std::string fieldOf(const control::Stanza& stanza, std::string_view name);
// dpkg's state word, the last of "Status: install ok installed".
std::string stateOf(const control::Stanza& stanza);

struct Database {
  std::filesystem::path root, dir;  // host paths of the device root and of /var/lib/dpkg
  std::vector<control::Stanza> packages;
  int lock = -1;

  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // The package's stanza, or null.
  const control::Stanza* find(std::string_view name) const;
  // Its file list, "info/NAME.list".
  std::filesystem::path listOf(std::string_view name) const;
  // The paths in the package's list, "/." left out.
  std::vector<std::string> filesOf(std::string_view name) const;
  // The status file's text: every stanza, by name.
  std::string statusText() const;
};

struct Move {
  enum class Kind { MakeDir, Place, Retire, RemoveDir } kind;
  std::string target;  // relative to the device root (host folders resolved)
  std::string staged;  // relative to the staging folder: "data/N" placed, or "old/N" retired into
  unsigned mode = 0755;
};

// Opens, locks, recovers and completes the database; the error says why not.
base::Expected<> open(Database& db);
// Makes the moves, then writes the status file; on a failure undoes them. The error says why not.
base::Expected<> commit(const Database& db, const std::filesystem::path& staging,
                        const std::vector<Move>& moves, const std::string& status);

// The staging folder of one operation; removed when it ends, whatever happened.
struct Staging {
  std::filesystem::path path;
  explicit Staging(std::filesystem::path p) : path(std::move(p)) {}
  ~Staging() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  [[nodiscard]] bool make() {
    std::error_code error;
    return std::filesystem::create_directory(path, error) &&
           std::filesystem::create_directory(path / "data", error) &&
           std::filesystem::create_directory(path / "old", error);
  }
};

}  // namespace device::database
