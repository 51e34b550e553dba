// The scenario commands: one row each, and the row is the whole contract of its command.
//
// A row says how the command is written (usage, summary and example, for `--help` and the README), what its
// arguments are, where it runs, what runs it and whether the live page may run it:
//
//   - Arguments: a list of argument kinds (a number within a range, a whole number, true or false, one of a
//     set of words, a point X Y on the screen, a file found from the scenario's folder, an output name, a
//     dump path, a date and time, the rest of the line as text, an option "--name VALUE", or the row's own
//     reader), each with the message that refuses bad words. The parser reads every line's words through its
//     row once, into typed values the `Command` holds (scenario.h); nothing after it reads words again: the
//     runs ask the command for its values by name, and an app is sent the values themselves (numbers as JSON
//     numbers). What spans several arguments (a value whose form its type names) is the row's `check`.
//   - Where it runs: the simulator, SpringBoard, Settings, every app, or the app in front. A row without a
//   run
//     of its own is sent as it is to where it runs (`requestOf`), the app's reply printed when the row says
//     so; a run of its own sends it there with `Runner::forward` when it has more to do around that.
//   - The run returns a status: done, or why it could not be (a failed check is counted, not an error).
//   - The page: what reaches files on the host stays closed to the browser, and so does a row that has not
//     said, so a new command is open to the page only once its row opens it.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/expected.h"
#include "scenario.h"
#include "support/json.h"

namespace sim {

class Runner;

// How one argument is written, and the value it becomes.
struct ArgumentSpec {
  enum class Kind {
    Word,       // one word, as text
    Text,       // text (the rest of the line, spaces and all, when `rest`)
    Number,     // a finite number within [min, max]: a double
    Whole,      // a whole number within [min, max]: a long long
    Truth,      // true or false: a bool
    OneOf,      // one of `words` (separated by spaces): the word
    Point,      // two numbers X Y, a point on the device's screen: a Point
    File,       // a readable file found from the scenario's folder, ending in `words` when that is given:
                // its absolute path
    Output,     // a file inside the output folder ending in .png or .jpg, never climbing out: the name
    Reference,  // a file beside the scenario ending in `words`, never climbing out: the name
    DumpPath,   // a path into the dump, as expect takes it: the path
    DateTime,   // YYYY-MM-DDTHH:MM: the device's time (dispatch::device_clock::Seconds)
    Flag,       // an option with no value (`option`): true when given
    Own,        // read by the row's `read`
  };
  Kind kind = Kind::Word;
  std::string_view name = {};  // what the run asks the command for
  // What is wrong with the words, "{}" standing for them (quoted); empty for what cannot be wrong.
  std::string_view message = {};
  std::string_view words = {};
  double min = -std::numeric_limits<double>::infinity(), max = std::numeric_limits<double>::infinity();
  std::string_view outOfRange = {};  // what a number outside [min, max] is told; `message` when empty
  std::string_view option = {};      // "--shrink": written as the option and its value, after the others
  bool optional = false;             // may be left out (at the end, or as an option)
  bool rest = false;                 // takes the rest of the line; the last argument
  // Own: the value of `text`, which it may rewrite (a file found beside the scenario becomes its absolute
  // path), or what is wrong with it.
  base::Expected<std::any> (*read)(std::string& text, const std::filesystem::path& folder) = nullptr;

  // How many words it takes (an option: with its name; the rest of the line: none of the counted words).
  constexpr size_t wordCount() const {
    if (rest) return 0;
    return (kind == Kind::Point ? 2 : kind == Kind::Flag ? 0 : 1) + (option.empty() ? 0 : 1);
  }
};

// The arguments of a row, in the order they are written.
struct ArgumentList {
  static constexpr size_t kMost = 4;
  std::array<ArgumentSpec, kMost> items{};
  size_t count = 0;
  constexpr ArgumentList() = default;
  template <class... Specs>
  requires(sizeof...(Specs) > 0 && sizeof...(Specs) <= kMost &&
           (std::is_same_v<Specs, ArgumentSpec> && ...)) constexpr ArgumentList(Specs... specs)
      : items{specs...}, count(sizeof...(Specs)) {}
  constexpr const ArgumentSpec* begin() const { return items.data(); }
  constexpr const ArgumentSpec* end() const { return items.data() + count; }
};

// The argument kinds, as the rows write them.
namespace arg {
using Kind = ArgumentSpec::Kind;
constexpr ArgumentSpec word(std::string_view name, std::string_view message = {}) {
  return {.kind = Kind::Word, .name = name, .message = message};
}
constexpr ArgumentSpec text(std::string_view name) {
  return {.kind = Kind::Text, .name = name};
}
constexpr ArgumentSpec number(std::string_view name, std::string_view message,
                              double min = -std::numeric_limits<double>::infinity(),
                              double max = std::numeric_limits<double>::infinity(),
                              std::string_view outOfRange = {}) {
  return {.kind = Kind::Number,
          .name = name,
          .message = message,
          .min = min,
          .max = max,
          .outOfRange = outOfRange};
}
constexpr ArgumentSpec whole(std::string_view name, std::string_view message,
                             double min = -std::numeric_limits<double>::infinity(),
                             double max = std::numeric_limits<double>::infinity()) {
  return {.kind = Kind::Whole, .name = name, .message = message, .min = min, .max = max};
}
constexpr ArgumentSpec truth(std::string_view name, std::string_view message) {
  return {.kind = Kind::Truth, .name = name, .message = message};
}
constexpr ArgumentSpec oneOf(std::string_view name, std::string_view words, std::string_view message) {
  return {.kind = Kind::OneOf, .name = name, .message = message, .words = words};
}
constexpr ArgumentSpec point(std::string_view name, std::string_view message) {
  return {.kind = Kind::Point, .name = name, .message = message};
}
constexpr ArgumentSpec file(std::string_view name, std::string_view extension, std::string_view message) {
  return {.kind = Kind::File, .name = name, .message = message, .words = extension};
}
constexpr ArgumentSpec output(std::string_view name, std::string_view message) {
  return {.kind = Kind::Output, .name = name, .message = message};
}
constexpr ArgumentSpec reference(std::string_view name, std::string_view extension,
                                 std::string_view message) {
  return {.kind = Kind::Reference, .name = name, .message = message, .words = extension};
}
constexpr ArgumentSpec dumpPath(std::string_view name) {
  return {.kind = Kind::DumpPath, .name = name};
}
constexpr ArgumentSpec dateTime(std::string_view name, std::string_view message) {
  return {.kind = Kind::DateTime, .name = name, .message = message};
}
constexpr ArgumentSpec flag(std::string_view name) {
  return {.kind = Kind::Flag, .name = name, .option = name, .optional = true};
}
constexpr ArgumentSpec own(std::string_view name,
                           base::Expected<std::any> (*read)(std::string&, const std::filesystem::path&)) {
  return {.kind = Kind::Own, .name = name, .read = read};
}
// Modifiers: one that may be left out; "--name VALUE" after the others (and so optional); the rest of the
// line, required unless it is optional too.
constexpr ArgumentSpec optional(ArgumentSpec spec) {
  spec.optional = true;
  return spec;
}
constexpr ArgumentSpec option(ArgumentSpec spec) {
  spec.option = spec.name;
  spec.optional = true;
  return spec;
}
constexpr ArgumentSpec rest(ArgumentSpec spec) {
  spec.rest = true;
  return spec;
}
}  // namespace arg

struct CommandRow {
  std::string_view name = {};
  // How it is written, what it does and an example, as `--help` and the README's table show them.
  std::string_view usage = {}, summary = {}, example = {};
  ArgumentList arguments = {};
  // Where it runs: a row without a run of its own is sent there.
  enum class Where { Simulator, SpringBoard, Settings, EveryApp, Front } where = Where::Simulator;
  // Carries the command out; null to send it to where it runs.
  base::Status (*run)(Runner& runner, const Command& command) = nullptr;
  // Whether the live page may run it. The page is a browser's, so what reaches files on the host stays closed
  // to it; a row that does not say is closed too, so a new command is open to the browser only once its row
  // opens it.
  enum class Page {
    Unsaid,              // refused: the row has not said
    HostFiles,           // refused: it reads or writes files on the host
    Runs,                // the page may run it
    RunsUnlessHostFile,  // the page may run it with a built-in value, not with a host file as its first word
  } page = Page::Unsaid;
  // Whether it only looks: it changes neither what the screen shows nor the clock and sets nothing going in
  // the apps, so the live page needs no new frame after it and the apps need no settling (one that does not
  // say may do any of that).
  bool onlyLooks = false;
  // Whether the app's reply (without its "ok") is printed as one line of JSON: a row without a run of its
  // own.
  bool printsReply = false;
  // What is wrong with the arguments taken together, once each has been read; it may replace a value.
  base::Status (*check)(Command& command) = nullptr;

  // The words it takes before the rest of the line, at least and at most; whether the rest of the line is one
  // more argument, and whether that may be empty.
  size_t minWords() const;
  size_t maxWords() const;
  enum class Rest { None, Required, Optional };
  Rest rest() const;
};

// Reads a line's words after the command's name (`words`, and the rest of the line after them when the row
// takes it) through the row's list of arguments, into `command`'s arguments; the row's message when one is
// wrong. The number of words is checked already.
base::Status readArguments(const CommandRow& row, Command& command, const std::vector<std::string>& words,
                           const std::string& rest, const std::filesystem::path& folder);

// The request that carries a command to an app: its name, then each argument's value (numbers as JSON
// numbers, true or false, text; a point as [x, y]; null for one left out).
Json::Array requestOf(const Command& command);

// Runs a command: its row's run, or the command sent to where the row runs it.
base::Status runCommand(Runner& runner, const Command& command);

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
