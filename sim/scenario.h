// Scenarios: the text files vitreo-sim runs, one command a line.
//
// A line whose first word starts with "#" is a comment, and so is everything after a lone "#" word; a "#"
// inside a value ("set blurcolor #FFBB00") is part of it. Every line is checked before anything runs, so a
// bad scenario changes nothing. Values that may hold spaces (set, store, expect) take the rest of the line.
// Each line's words are read once, by its row's list of arguments, into the values its run uses.
#pragma once

#include <any>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace sim {

struct CommandRow;

// A point on the device's screen, in points.
struct Point {
  double x = 0, y = 0;
};

// One argument of a command, as its row's description of it read it (commands.h): the words as written (a
// file found from the scenario's folder: its absolute path), and the value they stand for. The value's type
// is the one the row names: a double, a long long, a bool, a Point, a std::string, a device time, or what the
// row's own reader made; it is empty when an optional argument was not given.
struct Argument {
  std::string text;
  std::any value;
};

struct Command {
  std::string name;                 // "lock", "set", ...
  const CommandRow* row = nullptr;  // the row that read it; a command without one is never run
  std::vector<Argument> arguments;  // one for each of the row's arguments, in the row's order
  std::string file;                 // where it was written, for messages
  int line = 0;
  std::string where() const { return file + ":" + std::to_string(line); }

  // The argument the row calls `name` (an empty one for a name the row does not have).
  const Argument& argument(std::string_view name) const;
  bool has(std::string_view name) const { return argument(name).value.has_value(); }
  const std::string& text(std::string_view name) const { return argument(name).text; }
  // Its value, or `fallback` when it was not given.
  template <class T>
  T value(std::string_view name, T fallback = T()) const {
    const T* held = std::any_cast<T>(&argument(name).value);
    return held ? *held : fallback;
  }
};

struct Scenario {
  std::vector<Command> commands;
  std::filesystem::path folder;  // relative files are found here
};

// Parses `text`; a bad line fails with "FILE:LINE: what was wrong".
base::Expected<Scenario> parseScenario(const std::string& text, const std::string& file,
                                       const std::filesystem::path& folder);

// The most of a scenario file that is read (what the live page saves stays within it).
inline constexpr size_t kMaxScenarioBytes = size_t(16) << 20;

// parseScenario() of a file, whose folder is where relative files are found. Only a regular file of at most
// 16 MB is read (a folder, a FIFO or a device is refused).
base::Expected<Scenario> readScenarioFile(const std::filesystem::path& file);

// A render target inside the output folder: relative, ending in ".png" (exact) or ".jpg" (small and quick to
// write, as the live page shows frames), never climbing out with "..".
bool safeOutputName(const std::string& name);
// A file named inside a folder: relative, never climbing out with "..".
bool relativeInside(const std::string& name);

// The help text: every command of the command table, with what it does and an example.
std::string scenarioHelp();

}  // namespace sim
