// Reading and checking scenario files.
#include "scenario.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "dispatch/device_clock.h"
#include "plist/property_list.h"
#include "support/json.h"

namespace sim {
namespace {

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    if (word == "#" || (words.empty() && word.front() == '#')) break;
    words.push_back(word);
  }
  return words;
}

// The text after the first `count` words of `line`, trimmed; a trailing " # comment" is dropped.
std::string restAfter(const std::string& line, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return "";
  }
  std::string rest = line.substr(line.find_first_not_of(" \t", pos) == std::string::npos
                                     ? line.size()
                                     : line.find_first_not_of(" \t", pos));
  if (size_t comment = rest.find(" # "); comment != std::string::npos) rest.erase(comment);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
  return rest;
}

bool number(const std::string& text, double& value) {
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  return status == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool integer(const std::string& text, long long& value) {
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  return status == std::errc() && end == text.data() + text.size();
}

bool hexBytes(const std::string& text) {
  if (text.size() % 2) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool readableFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  return std::ifstream(path, std::ios::binary).good();
}

struct Shape {
  size_t minWords, maxWords;  // arguments before any "rest of line" value
  bool rest;                  // takes the rest of the line as its last argument
};

const std::map<std::string, Shape>& shapes() {
  static const std::map<std::string, Shape> table = {
      {"device", {1, 1, false}},        {"set", {1, 1, true}},          {"store", {2, 2, true}},
      {"store-file", {1, 1, false}},    {"boot", {0, 0, false}},        {"lock", {0, 0, false}},
      {"appear", {0, 0, false}},        {"auth", {1, 1, false}},        {"unlock", {0, 0, false}},
      {"nowplaying", {1, 2, false}},    {"reload-view", {0, 0, false}}, {"cut-animations", {0, 0, false}},
      {"wait", {1, 1, false}},          {"apply", {0, 0, false}},       {"scroll", {1, 1, false}},
      {"icon", {1, 1, false}},          {"colour", {2, 2, false}},      {"render", {1, 3, false}},
      {"dump", {0, 0, false}},          {"expect", {2, 2, true}},       {"print", {0, 0, true}},
      {"install-tweak", {1, 1, false}}, {"clock", {1, 1, false}},
  };
  return table;
}

// Checks one command's arguments; the message says what is wrong.
std::optional<std::string> check(Command& c, const std::filesystem::path& folder) {
  const auto& w = c.words;
  if (c.name == "auth" && w[0] != "true" && w[0] != "false")
    return "auth takes true or false, not \"" + w[0] + "\"";
  if (c.name == "wait" || c.name == "scroll") {
    double value;
    if (!number(w[0], value)) return c.name + " takes a number, not \"" + w[0] + "\"";
    if (c.name == "wait" && value < 0) return "wait cannot go back in time";
  }
  if (c.name == "clock" && !dispatch::device_clock::parse(w[0]))
    return "clock takes a date and time as YYYY-MM-DDTHH:MM, not \"" + w[0] + "\"";
  if (c.name == "colour") {
    long long mode;
    if (!integer(w[1], mode)) return "colour takes an integer mode, not \"" + w[1] + "\"";
  }
  if (c.name == "render") {
    if (!safeOutputName(w[0]))
      return "render takes a file name ending in .png inside the output folder, not \"" + w[0] + "\"";
    long long shrink = 1;
    if (w.size() != 1 &&
        (w.size() != 3 || w[1] != "--shrink" || !integer(w[2], shrink) || shrink < 1 || shrink > 16))
      return "render takes FILE.png [--shrink N] with N from 1 to 16";
  }
  if (c.name == "nowplaying") {
    if (w.size() == 2 && w[1] != "--background") return "nowplaying takes FILE|none [--background]";
    if (w[0] != "none" && !w[0].starts_with("sample:")) {
      std::filesystem::path file = folder / w[0];
      if (!readableFile(file)) return "cannot read artwork file \"" + w[0] + "\"";
      c.words[0] = std::filesystem::absolute(file).string();
    }
  }
  if (c.name == "install-tweak") {
    std::filesystem::path library = folder / w[0], filter = library;
    filter.replace_extension(".plist");
    if (library.extension() != ".dylib" || !readableFile(library) || !readableFile(filter))
      return "install-tweak takes a readable NAME.dylib with its NAME.plist filter beside it, not \"" + w[0] +
             "\"";
    c.words[0] = std::filesystem::absolute(library).string();
  }
  if (c.name == "store-file") {
    std::filesystem::path file = folder / w[0];
    if (!readableFile(file)) return "cannot read \"" + w[0] + "\"";
    c.words[0] = std::filesystem::absolute(file).string();
  }
  if (c.name == "set" && w.size() < 2) return "set takes a key and a value";
  if (c.name == "store") {
    if (w.size() < 3) return "store takes a key, a type and a value";
    const std::string& type = w[1];
    const std::string& value = w[2];
    double real;
    long long whole;
    if (type == "real" && !number(value, real)) return "not a real number: \"" + value + "\"";
    if (type == "integer" && !integer(value, whole)) return "not an integer: \"" + value + "\"";
    if (type == "bool" && value != "true" && value != "false")
      return "a bool is true or false, not \"" + value + "\"";
    if (type == "data" && !hexBytes(value)) return "data is written in hexadecimal, not \"" + value + "\"";
    if (type == "array" || type == "dict") {
      auto json = plist::parseJson(value);
      if (!json || (type == "array" ? !json->is<plist::Array>() : !json->is<plist::Dictionary>()))
        return "not a JSON " + std::string(type == "array" ? "array" : "object") + ": " + value;
    }
    if (type != "real" && type != "integer" && type != "bool" && type != "string" && type != "data" &&
        type != "array" && type != "dict")
      return "unknown type \"" + type + "\" (real, integer, bool, string, data, array, dict)";
  }
  if (c.name == "expect") {
    if (w.size() < 3) return "expect takes a path, an operator and a value";
    static const std::string ops[] = {"==", "!=", "<", "<=", ">", ">="};
    if (std::find(std::begin(ops), std::end(ops), w[1]) == std::end(ops))
      return "unknown operator \"" + w[1] + "\" (== != < <= > >=)";
  }
  return std::nullopt;
}

}  // namespace

bool safeOutputName(const std::string& name) {
  std::filesystem::path path(name);
  if (path.is_absolute() || path.extension() != ".png" || name.find('\0') != std::string::npos) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

std::optional<Scenario> parseScenario(const std::string& text, const std::string& file,
                                      const std::filesystem::path& folder, std::string& error) {
  Scenario scenario;
  scenario.folder = folder;
  std::istringstream in(text);
  int number = 0;
  bool booted = false;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    Command command{words.front(), {}, file, number};
    auto shape = shapes().find(command.name);
    if (shape == shapes().end()) {
      error = command.where() + ": unknown command \"" + command.name + "\"";
      return std::nullopt;
    }
    const Shape& s = shape->second;
    size_t given = words.size() - 1;
    if (s.rest) {
      if (given < s.minWords + (command.name == "print" ? 0 : 1)) {
        error = command.where() + ": " + command.name + " needs more arguments";
        return std::nullopt;
      }
      command.words.assign(words.begin() + 1, words.begin() + 1 + s.maxWords);
      std::string rest = restAfter(line, 1 + s.maxWords);
      if (!rest.empty() || command.name == "print") command.words.push_back(rest);
    } else {
      if (given < s.minWords || given > s.maxWords) {
        error =
            command.where() + ": " + command.name + " takes " +
            (s.minWords == s.maxWords ? std::to_string(s.minWords)
                                      : std::to_string(s.minWords) + " to " + std::to_string(s.maxWords)) +
            " argument" + (s.maxWords == 1 ? "" : "s") + ", not " + std::to_string(given);
        return std::nullopt;
      }
      command.words.assign(words.begin() + 1, words.end());
    }
    if (auto problem = check(command, folder)) {
      error = command.where() + ": " + *problem;
      return std::nullopt;
    }
    if (command.name == "device" && booted) {
      error = command.where() + ": device must come before SpringBoard starts";
      return std::nullopt;
    }
    if (command.name == "boot") booted = true;
    scenario.commands.push_back(std::move(command));
  }
  return scenario;
}

const char* scenarioHelp() {
  return R"(Scenario commands (one a line; "#" starts a comment):
  device DIR                  use DIR as the device root             device /tmp/phone
  set KEY VALUE               change a setting through the pane's cell  set blurslid 0.3
  store KEY TYPE VALUE        write a raw value, no notification     store blurslid array [1, 2]
                              (TYPE: real integer bool string data array dict; data in hex, array/dict in
                              JSON without null)
  store-file PATH             replace the preference file's bytes    store-file broken.plist
  boot                        start SpringBoard (loads the tweak)    boot
  lock                        authentication false, then appear     lock
  appear                      the lock screen is about to appear     appear
  auth true|false             set the authentication state alone     auth true
  unlock                      authentication true; the lock screen slides away (0.4 s)  unlock
  nowplaying FILE|none [--background]
                              change the now-playing artwork         nowplaying cover.jpg --background
                              (sample:warm, sample:cool, sample:mono are built-in covers)
  reload-view                 load the lock-screen view again        reload-view
  cut-animations              cut every running animation short      cut-animations
  wait SECONDS                advance the device's clock             wait 0.1
  clock YYYY-MM-DDTHH:MM      set the date and time the device shows clock 2026-12-24T18:30
  apply                       tap "Apply" in the pane (respring)     apply
  scroll Y                    scroll the pane's list to offset Y     scroll 250
  icon BUNDLE_ID              ask NTFManager for an icon             icon com.apple.Preferences
  colour BUNDLE_ID MODE       ask NTFManager for a colour            colour com.apple.Music 0
  render FILE.png [--shrink N]
                              write the screen into the output folder, N times smaller  render locked.png
  dump                        print the state as one line of JSON    dump
                              (locked, clock and texts: the labels on the screen, back to front)
  expect PATH OP VALUE        check a dump value (== != < <= > >=)   expect lockscreen.views.length == 4
  print TEXT                  print a line                           print locked
  install-tweak FILE.dylib    install another tweak library (and the filter beside it)  install-tweak Extra.dylib
)";
}

}  // namespace sim
