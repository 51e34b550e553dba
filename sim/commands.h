// The scenario commands: one row each, holding everything about a command that the checker, the runner, the
// help and the README need. A new command is one row in commands.cpp plus what runs it (and, for what an app
// does, that app's request handler).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scenario.h"

namespace sim {

class Runner;

struct CommandRow {
  std::string_view name;
  // How it is written, what it does and an example, as `--help` and the README's table show them.
  std::string_view usage, summary, example;
  size_t minWords, maxWords;  // arguments before any "rest of the line" value
  // Whether the rest of the line (spaces and all) is one more argument, and whether it may be empty.
  enum class Rest { None, Required, Optional } rest;
  // Checks the arguments before anything runs; may rewrite them (a file found from the scenario's folder
  // becomes an absolute path). The message says what is wrong.
  std::optional<std::string> (*check)(Command& command, const std::filesystem::path& folder);
  // Carries the command out; false with `error` when it could not.
  bool (*run)(Runner& runner, const Command& command, std::string& error);
  // Whether the live page may run it. The page is a browser's, so what reaches files on the host stays closed
  // to it; a row that does not say is closed too, so a new command is open to the browser only once its row
  // opens it.
  enum class Page {
    Unsaid,              // refused: the row has not said
    HostFiles,           // refused: it reads or writes files on the host
    Runs,                // the page may run it
    RunsUnlessHostFile,  // the page may run it with a built-in value, not with a host file as its first word
  } page = Page::Unsaid;
  // Whether it only looks: it changes neither what the screen shows nor the clock, so the live page needs no
  // new frame after it (one that does not say may change either).
  bool onlyLooks = false;
};

// What is wrong with a wait of `seconds` when the device's clock reads `time` and the device's waits have
// added up to `waited` (nothing when it is fine): the clock would pass the end of year 9999, or the apps'
// own clocks, which count nanoseconds, the 570 years they can count. The checker and the run both ask.
std::optional<std::string> waitProblem(double time, double waited, double seconds);

// The device's clock as a scenario's lines set and move it, from a new device's time on: the checker follows
// it line by line.
struct ClockCheck {
  double time;
  double waited = 0;
  ClockCheck();
  // The problem with the line for the clock, if any; else takes the line's effect.
  std::optional<std::string> take(const Command& command);
};

std::span<const CommandRow> commandTable();
const CommandRow* findCommand(std::string_view name);

// Why the live page may not run `line`, or nothing when it may (a comment, a line of an unknown command the
// parser will name, or a row open to the page). Decided on the words alone, before the line is parsed, so
// nothing on the host is looked at for a refused line.
std::optional<std::string> pageRefusal(const std::string& line,
                                       std::span<const CommandRow> table = commandTable());

}  // namespace sim
