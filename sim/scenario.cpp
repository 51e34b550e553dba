// Reading and checking scenario files.
#include "scenario.h"

#include <sstream>

#include "commands.h"
#include "device/files.h"
#include "support/arguments.h"

namespace sim {
namespace {

// Turns scenario text into a checked list of commands, so that a mistake is reported with its file
// and line before anything runs. Each line is split into words, its first word looked up in the
// command table, its word count compared with that row, and its arguments converted; the clock and
// the place of `device` are then checked against the lines before it. The first fault ends the
// reading. Reading from a file adds a size limit and the folder, and the help text comes from the
// same table.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    // A lone "#" ends the line anywhere, but a word that merely begins with "#" does so only in
    // first place. So "a #ff0000 # note" gives "a" and "#ff0000", while "#note a" gives nothing.
    if (word == "#" || (words.empty() && word.front() == '#')) break;
    words.push_back(word);
  }
  return words;
}

// What separates words: the white space that splitWords' stream reading skips.
constexpr const char* kSpace = " \t\n\v\f\r";

// The text after the first `count` words of `line`, trimmed; a trailing " # comment" is dropped.
std::string restAfter(const std::string& line, size_t count) {
  size_t pos = 0;
  // Each turn steps over one word and stops at the space after it. For "a bc  two words # x" and a
  // count of 2, `pos` goes to 1, then 4; the text starts at 6 and, with the comment cut, is "two
  // words". A line that ends with a counted word has no rest.
  for (size_t i = 0; i < count; ++i) {
    pos = line.find_first_not_of(kSpace, pos);
    pos = line.find_first_of(kSpace, pos);
    if (pos == std::string::npos) return "";
  }
  pos = line.find_first_not_of(kSpace, pos);
  std::string rest = pos == std::string::npos ? "" : line.substr(pos);
  if (size_t comment = rest.find(" # "); comment != std::string::npos) rest.erase(comment);
  // Trimming follows the cut, since a comment may have had several spaces before it.
  while (!rest.empty() && std::string_view(kSpace).find(rest.back()) != std::string_view::npos)
    rest.pop_back();
  return rest;
}

}  // namespace

// Works on the name alone, without looking at the disk. Whole parts are compared, so "a..b" passes
// while "a/../b" is refused although it would end up inside. A zero byte is refused because C file
// calls would stop reading the name there.
bool relativeInside(const std::string& name) {
  std::filesystem::path path(name);
  if (name.empty() || path.is_absolute() || name.find('\0') != std::string::npos) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

// The extension's case matters: "shot.PNG" is refused. So is a bare ".png", which counts as a name
// without an extension.
bool safeOutputName(const std::string& name) {
  std::filesystem::path path(name);
  return relativeInside(name) && (path.extension() == ".png" || path.extension() == ".jpg");
}

base::Expected<Scenario> parseScenario(const std::string& text, const std::string& file,
                                       const std::filesystem::path& folder) {
  Scenario scenario;
  scenario.folder = folder;
  std::istringstream in(text);
  int number = 0;
  bool booted = false;
  ClockCheck clock;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are counted too, so the number matches the file as an editor shows
    // it.
    ++number;
    std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    Command command;
    command.name = words.front();
    command.file = file;
    command.line = number;
    const CommandRow* row = findCommand(command.name);
    if (!row) {
      return base::unexpected(command.where() + ": unknown command " + quote(command.name));
    }
    const size_t given = words.size() - 1, least = row->minWords(), most = row->maxWords();
    words.erase(words.begin());
    std::string rest;
    if (row->rest() != CommandRow::Rest::None) {
      const bool required = row->rest() == CommandRow::Rest::Required;
      if (given < least + (required ? 1 : 0)) {
        return base::unexpected(command.where() + ": " + command.name + " needs more arguments");
      }
      // Words past the fixed ones belong to the free text, which is cut from the line itself to
      // keep its inner spacing; the extra 1 below is the command's name. With `most` 1, "cmd k a
      // b" leaves the word "k" and the rest "a  b". When fewer words were given, the resize fills
      // up with empty ones.
      words.resize(most);
      rest = restAfter(line, 1 + most);
      // The count above can pass with no text left over: with `least` 1 and `most` 2, two words
      // satisfy it, yet both are fixed words and the rest is empty.
      if (rest.empty() && required) {
        return base::unexpected(command.where() + ": " + command.name + " needs more arguments");
      }
    } else if (given < least || given > most) {
      return base::unexpected(
          command.where() + ": " + command.name + " takes " +
          (least == most ? std::to_string(least) : std::to_string(least) + " to " + std::to_string(most)) +
          " argument" + (most == 1 ? "" : "s") + ", not " + std::to_string(given));
    }
    if (auto read = readArguments(*row, command, words, rest, folder); !read) {
      return base::unexpected(command.where() + ": " + read.error());
    }
    // One checker sees the commands in order across the whole scenario, so a line is judged
    // together with those before it.
    if (auto problem = clock.take(command)) {
      return base::unexpected(command.where() + ": " + *problem);
    }
    if (command.name == "device" && booted) {
      return base::unexpected(command.where() + ": device must come before SpringBoard starts");
    }
    if (command.name == "boot") booted = true;
    scenario.commands.push_back(std::move(command));
  }
  return scenario;
}

base::Expected<Scenario> readScenarioFile(const std::filesystem::path& file) {
  auto bytes = device::readFileBounded(file, kMaxScenarioBytes);
  if (!bytes) {
    std::error_code ignored;
    bool regular = std::filesystem::is_regular_file(file, ignored);
    // The reason is worked out only after the read has failed, and only for the message. A folder
    // is tested first, since it would otherwise match "not a regular file"; a missing file gets no
    // added reason.
    std::string why = std::filesystem::is_directory(file, ignored) ? " (it is a folder)"
                      : regular && std::filesystem::file_size(file, ignored) > kMaxScenarioBytes
                          ? " (larger than 16 MB)"
                      : !regular && std::filesystem::exists(file, ignored) ? " (not a regular file)"
                                                                           : "";
    return base::unexpected(file.string() + ": cannot read the scenario file" + why);
  }
  std::string text(bytes->begin(), bytes->end());
  // Made absolute first, because the parent of a bare file name is an empty path.
  return parseScenario(text, file.string(), std::filesystem::absolute(file).parent_path());
}

std::string scenarioHelp() {
  std::string help = "Scenario commands (one a line; \"#\" starts a comment):\n";
  for (const CommandRow& row : commandTable()) {
    help += "  " + std::string(row.usage) + "\n";
    help += "      " + std::string(row.summary) + "\n";
    help += "      example: " + std::string(row.example) + "\n";
  }
  return help;
}

}  // namespace sim
