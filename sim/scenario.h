// Scenarios: the text files vitreo-sim runs, one command a line.
//
// A line whose first word starts with "#" is a comment, and so is everything after a lone "#" word; a "#"
// inside a value ("set blurcolor #FFBB00") is part of it. Every line is checked before anything runs, so a
// bad scenario changes nothing. Values that may hold spaces (set, store, expect) take the rest of the line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace sim {

struct Command {
  std::string name;                // "lock", "set", ...
  std::vector<std::string> words;  // its arguments, checked
  std::string file;                // where it was written, for messages
  int line = 0;
  std::string where() const { return file + ":" + std::to_string(line); }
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
