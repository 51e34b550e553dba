// The scenario commands: how each is checked and what it runs, and the table that names them.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/expected.h"
#include "cg/codec.h"
#include "device/files.h"
#include "device/install.h"
#include "device/packages.h"
#include "device/paths.h"
#include "dispatch/device_clock.h"
#include "foundation/objects.h"
#include "foundation/preferences.h"
#include "plist/property_list.h"
#include "runner.h"
#include "snapshot.h"
#include "support/arguments.h"
#include "support/json.h"
#include "support/tree.h"
#include "text_diff.h"
#include "uikit/views.h"

namespace sim {
namespace {

// Whether a runner call succeeded; a failure's reason becomes the command's error.
template <class T>
bool succeeded(const base::Expected<T>& result, std::string& error) {
  if (!result) error = result.error();
  return result.has_value();
}

constexpr const char* kDomain = "com.ondrel.vitreo";
// store-file takes files larger than any reader accepts (to try those), within reason.
constexpr size_t kMaxStoredFile = size_t(64) << 20;

using Words = std::vector<std::string>;
using Problem = std::optional<std::string>;

// ---- Checking ------------------------------------------------------------------------------------------

bool readableFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  return std::ifstream(path, std::ios::binary).good();
}

// A file named relative to the scenario's folder, made absolute; false when it is not a readable file.
bool findFile(std::string& word, const std::filesystem::path& folder) {
  std::filesystem::path file = folder / word;
  if (!readableFile(file)) return false;
  word = std::filesystem::absolute(file).string();
  return true;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t byte = 0;
    auto [end, status] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (status != std::errc() || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(byte);
  }
  return bytes;
}

// The value `store` writes for TYPE and VALUE, or what is wrong with them. The checker and the run both read
// the value through this, and the checker also makes sure the preference file can hold it.
base::Expected<plist::Value> valueToStore(const std::string& type, const std::string& text) {
  if (type == "real") {
    if (auto n = finiteNumber(text)) return plist::Value(*n);
    return base::unexpected("not a real number: " + quote(text));
  }
  if (type == "integer") {
    if (auto n = wholeNumber(text)) return plist::Value(static_cast<int64_t>(*n));
    return base::unexpected("not an integer: " + quote(text));
  }
  if (type == "bool") {
    if (auto b = truth(text)) return plist::Value(*b);
    return base::unexpected("a bool is true or false, not " + quote(text));
  }
  if (type == "string") return plist::Value(text);
  if (type == "data") {
    if (auto bytes = fromHex(text)) return plist::Value(plist::Data{std::move(*bytes)});
    return base::unexpected("data is written in hexadecimal, not " + quote(text));
  }
  if (type == "array" || type == "dict") {
    auto json = plist::parseJson(text);
    if (json && (type == "array" ? json->is<plist::Array>() : json->is<plist::Dictionary>())) return *json;
    return base::unexpected("not a JSON " + std::string(type == "array" ? "array" : "object") + ": " +
                            quote(text));
  }
  return base::unexpected("unknown type " + quote(type) +
                          " (real, integer, bool, string, data, array, dict)");
}

Problem checkAuth(Command& c, const std::filesystem::path&) {
  if (!truth(c.words[0])) return "auth takes true or false, not " + quote(c.words[0]);
  return std::nullopt;
}

Problem checkWait(Command& c, const std::filesystem::path&) {
  auto seconds = finiteNumber(c.words[0]);
  if (!seconds) return "wait takes a number, not " + quote(c.words[0]);
  if (*seconds < 0) return "wait cannot go back in time";
  return std::nullopt;
}

Problem checkScroll(Command& c, const std::filesystem::path&) {
  if (!finiteNumber(c.words[0])) return "scroll takes a number, not " + quote(c.words[0]);
  return std::nullopt;
}

Problem checkColour(Command& c, const std::filesystem::path&) {
  if (!wholeNumber(c.words[1])) return "colour takes an integer mode, not " + quote(c.words[1]);
  return std::nullopt;
}

// render's shrink factor: 1 unless "--shrink N" follows the file.
std::optional<long long> shrinkOf(const Words& w) {
  if (w.size() == 1) return 1;
  auto shrink = w.size() == 3 && w[1] == "--shrink" ? wholeNumber(w[2]) : std::nullopt;
  if (!shrink || *shrink < 1 || *shrink > 16) return std::nullopt;
  return shrink;
}

Problem checkRender(Command& c, const std::filesystem::path&) {
  if (!safeOutputName(c.words[0]))
    return "render takes a file name ending in .png or .jpg inside the output folder, not " +
           quote(c.words[0]);
  if (!shrinkOf(c.words)) return "render takes FILE.png|FILE.jpg [--shrink N] with N from 1 to 16";
  return std::nullopt;
}

// The built-in covers of `nowplaying sample:NAME`: two colours in diagonal bands, so each average is known.
struct Sample {
  std::string_view name;
  uint8_t a[3], b[3];
};
constexpr Sample kSamples[] = {
    {"warm", {220, 70, 40}, {250, 170, 40}},
    {"cool", {40, 90, 200}, {20, 170, 190}},
    {"mono", {20, 20, 20}, {235, 235, 235}},
};

const Sample* findSample(std::string_view name) {
  for (const Sample& sample : kSamples)
    if (sample.name == name) return &sample;
  return nullptr;
}

// "sample:warm, sample:cool, sample:mono", for the error that refuses another name.
std::string sampleNames() {
  std::string names;
  for (const Sample& sample : kSamples)
    names += (names.empty() ? "sample:" : ", sample:") + std::string(sample.name);
  return names;
}

std::vector<uint8_t> coverBytes(const Sample& sample) {
  cg::Bitmap pixels(300, 300);
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x) {
      const uint8_t* c = ((x + y) / 50) % 2 ? sample.b : sample.a;
      uint8_t* px = pixels.row(y) + 4 * x;
      px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
    }
  return cg::codec::encodePng(pixels, true);
}

Problem checkNowPlaying(Command& c, const std::filesystem::path& folder) {
  if (c.words.size() == 2 && c.words[1] != "--background") return "nowplaying takes FILE|none [--background]";
  std::string& file = c.words[0];
  if (file == "none") return std::nullopt;
  if (file.starts_with("sample:")) {
    if (findSample(std::string_view(file).substr(7))) return std::nullopt;
    return "nowplaying knows the samples " + sampleNames() + ", not " + quote(file);
  }
  if (!findFile(file, folder)) return "cannot read artwork file " + quote(file);
  return std::nullopt;
}

Problem checkInstallTweak(Command& c, const std::filesystem::path& folder) {
  std::filesystem::path library = folder / c.words[0], filter = library;
  filter.replace_extension(".plist");
  if (library.extension() != ".dylib" || !readableFile(library) || !readableFile(filter))
    return "install-tweak takes a readable NAME.dylib with its NAME.plist filter beside it, not " +
           quote(c.words[0]);
  c.words[0] = std::filesystem::absolute(library).string();
  return std::nullopt;
}

Problem checkInstall(Command& c, const std::filesystem::path& folder) {
  std::filesystem::path package = folder / c.words[0];
  if (package.extension() != ".deb" || !readableFile(package))
    return "install takes a readable Debian package FILE.deb, not " + quote(c.words[0]);
  c.words[0] = std::filesystem::absolute(package).string();
  return std::nullopt;
}

Problem checkRemove(Command& c, const std::filesystem::path&) {
  const std::string& name = c.words[0];
  bool valid =
      name.size() >= 2 && std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
      });
  if (!valid) return "remove takes the name of an installed package, not " + quote(name);
  return std::nullopt;
}

Problem checkStoreFile(Command& c, const std::filesystem::path& folder) {
  if (!findFile(c.words[0], folder)) return "cannot read " + quote(c.words[0]);
  return std::nullopt;
}

Problem checkStore(Command& c, const std::filesystem::path&) {
  const std::string& key = c.words[0];
  auto value = valueToStore(c.words[1], c.words[2]);
  if (!value) return value.error();
  // What the preference file cannot hold (a key or text that is not UTF-8 or holds a NUL, too much) is
  // refused now, not when the line runs.
  plist::Dictionary domain{{key, *value}};
  if (plist::serialize(plist::Value(std::move(domain)), plist::Format::Binary).empty())
    return "the preference file cannot hold " + quote(key) + " = " + quote(c.words[2]);
  return std::nullopt;
}

Problem checkExpect(Command& c, const std::filesystem::path&) {
  static const std::string ops[] = {"==", "!=", "<", "<=", ">", ">="};
  if (std::find(std::begin(ops), std::end(ops), c.words[1]) == std::end(ops))
    return "unknown operator " + quote(c.words[1]) + " (== != < <= > >=)";
  if (auto problem = pathProblem(c.words[0])) return "the path " + quote(c.words[0]) + " has " + *problem;
  return std::nullopt;
}

// ---- Running -------------------------------------------------------------------------------------------

// The expected value of an `expect`: JSON when it reads as JSON, else the text itself.
Json expectedValue(const std::string& text) {
  if (auto json = Json::parse(text)) return *json;
  return text;
}

bool compare(const Json& found, const std::string& op, const Json& expected) {
  if (op == "==") return found == expected;
  if (op == "!=") return !(found == expected);
  auto order = [&op](const auto& a, const auto& b) {
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    return a >= b;
  };
  if (const double* a = found.number(), *b = expected.number(); a && b) return order(*a, *b);
  if (const std::string* s = found.string(), *t = expected.string(); s && t) return order(*s, *t);
  return false;
}

// A request to SpringBoard of the command's own name and words.
bool forward(Runner& r, const Command& c, std::string& error) {
  Words request{c.name};
  request.insert(request.end(), c.words.begin(), c.words.end());
  return succeeded(r.askSpringBoard(request), error);
}

bool runDevice(Runner&, const Command&, std::string&) {
  return true;  // chosen before the device was made
}

bool runPrint(Runner& r, const Command& c, std::string&) {
  r.print(c.words.empty() ? "" : c.words[0]);
  return true;
}

bool runSet(Runner& r, const Command& c, std::string& error) {
  if (!succeeded(r.askSettings({"set", c.words[0], c.words[1]}), error)) return false;
  r.say("set: " + c.words[0] + " = " + c.words[1] + " through the pane");
  return true;
}

bool runStore(Runner&, const Command& c, std::string& error) {
  auto value = valueToStore(c.words[1], c.words[2]);
  if (!value) {
    error = value.error();
    return false;
  }
  if (!fnd::preferences::write(kDomain, c.words[0], fnd::preferences::objectFromValue(*value))) {
    const int why = errno;
    error = "cannot write the preference file: " +
            std::string(fnd::preferences::fileOf(kDomain).empty()
                            ? "a symbolic link in the device root leads outside it"
                            : std::strerror(why));
    return false;
  }
  return true;
}

bool runStoreFile(Runner& r, const Command& c, std::string& error) {
  if (!succeeded(r.awaitRenders(), error)) return false;  // the file may be a render
  auto bytes = device::readFileBounded(c.words[0], kMaxStoredFile);
  if (!bytes) {
    error = "cannot read " + c.words[0];
    return false;
  }
  if (device::writeFileAtomically(fnd::preferences::fileOf(kDomain), *bytes)) return true;
  error = "cannot replace the preference file";
  return false;
}

bool runInstallTweak(Runner& r, const Command& c, std::string& error) {
  if (!succeeded(r.awaitRenders(), error)) return false;  // the files may be renders
  auto installed = device::installTweak(c.words[0]);
  if (installed) return true;
  error = "cannot install " + c.words[0] + ": " + installed.error();
  return false;
}

// The device's package manager installs the package, then the device resprings as a package manager has it
// do.
bool runInstall(Runner& r, const Command& c, std::string& error) {
  if (r.rehearsal()) return true;
  auto installed = device::installPackage(c.words[0]);
  if (!installed) {
    error = "cannot install " + installed.error();
    return false;
  }
  if (!succeeded(r.respring(), error)) return false;
  r.say("install: " + installed->name + " " + installed->version + " installed; SpringBoard restarted");
  return true;
}

bool runRemove(Runner& r, const Command& c, std::string& error) {
  if (r.rehearsal()) return true;
  auto removed = device::removePackage(c.words[0]);
  if (!removed) {
    error = removed.error();
    return false;
  }
  if (!succeeded(r.respring(), error)) return false;
  r.say("remove: " + removed->name + " " + removed->version + " removed; SpringBoard restarted");
  return true;
}

bool runBoot(Runner& r, const Command&, std::string& error) {
  if (!succeeded(r.boot(), error)) return false;
  r.say("boot: SpringBoard started and loaded the tweak");
  return true;
}

bool runLock(Runner& r, const Command&, std::string& error) {
  if (!succeeded(r.lock(), error)) return false;
  r.say("lock: authentication false, then the lock screen appeared");
  return true;
}

bool runUnlock(Runner& r, const Command& c, std::string& error) {
  if (!forward(r, c, error)) return false;
  r.say(
      "unlock: authentication true; the lock screen slides away over 0.4 s, the home-screen picture fading");
  return true;
}

bool runNowPlaying(Runner& r, const Command& c, std::string& error) {
  const std::string& file = c.words[0];
  std::string path = file;
  if (file == "none") path.clear();
  if (file.starts_with("sample:")) {
    // Only a built-in name reaches the path: the checker refused any other.
    const Sample* sample = findSample(std::string_view(file).substr(7));
    if (!sample) {
      error = "nowplaying knows the samples " + sampleNames() + ", not " + quote(file);
      return false;
    }
    std::filesystem::path cover =
        device::hostPath("/var/mobile/Media/Artwork/" + std::string(sample->name) + ".png");
    if (!r.rehearsal() && !device::writeFileAtomically(cover, coverBytes(*sample))) {
      error = "cannot write the sample cover " + cover.string();
      return false;
    }
    path = cover.string();
  }
  // A file of the user's may be a render.
  if (file != "none" && !file.starts_with("sample:") && !succeeded(r.awaitRenders(), error)) return false;
  Words request{"nowplaying", path};
  if (c.words.size() == 2) request.push_back("background");
  if (!succeeded(r.askSpringBoard(request), error)) return false;
  r.nowPlaying = {request[0], request[1]};
  r.say("nowplaying: the music changed (" + file + ")");
  return true;
}

bool runWait(Runner& r, const Command& c, std::string& error) {
  auto seconds = finiteNumber(c.words[0]);
  if (!seconds) {
    error = "wait takes a number, not " + quote(c.words[0]);
    return false;
  }
  // The checker followed the clock from a new device's time; a line of the live page finds it elsewhere.
  if (auto problem = r.waitProblemNow(*seconds)) {
    error = *problem;
    return false;
  }
  r.advanceClock(*seconds);
  if (!succeeded(r.askEveryApp({"wait", c.words[0]}), error)) return false;
  r.say("wait: " + c.words[0] + " s");
  return true;
}

// What is wrong with the time of a clock line: another form, or a date or time that does not exist.
Problem clockProblem(const std::string& text) {
  auto reading = dispatch::device_clock::read(text);
  if (reading.time) return std::nullopt;
  if (reading.otherForm) return "clock takes a date and time as YYYY-MM-DDTHH:MM, not " + quote(text);
  return quote(text) + " is not a date (" + reading.why + ")";
}

Problem checkClock(Command& c, const std::filesystem::path&) {
  return clockProblem(c.words[0]);
}

// Sets the device's clock, in every app that runs and for the apps started later.
bool runClock(Runner& r, const Command& c, std::string& error) {
  auto time = dispatch::device_clock::parse(c.words[0]);
  if (!time) {
    error = clockProblem(c.words[0]).value_or("not a time");
    return false;
  }
  r.setClock(*time);
  if (!succeeded(r.askEveryApp({"clock", c.words[0]}), error)) return false;
  r.say("clock: " + c.words[0]);
  return true;
}

bool runApply(Runner& r, const Command&, std::string& error) {
  if (!succeeded(r.askSettings({"apply"}), error) || !succeeded(r.awaitRespring(), error)) return false;
  r.say("apply: killall backboardd; SpringBoard restarted (start " + std::to_string(r.springBoardStarts()) +
        ")");
  return true;
}

Problem checkOpen(Command& c, const std::filesystem::path&) {
  if (c.words[0] != "settings")
    return "open takes settings (the one app of the device), not " + quote(c.words[0]);
  return std::nullopt;
}

bool runOpen(Runner& r, const Command&, std::string& error) {
  if (!succeeded(r.openSettings(), error)) return false;
  r.say("open settings: Settings is in front");
  return true;
}

bool runHome(Runner& r, const Command&, std::string& error) {
  if (!succeeded(r.goHome(), error)) return false;
  r.say("home: the home screen is in front");
  return true;
}

// Whether SpringBoard's lock screen shows now (over whatever app is in front).
bool lockScreenShows(Runner& r, std::string& error, bool& shows) {
  shows = false;
  if (r.rehearsal()) return true;
  auto reply = r.askSpringBoard({"lock-screen"});
  if (!succeeded(reply, error)) return false;
  const Json* shown = reply->find("shown");
  shows = shown && shown->boolean() && *shown->boolean();
  return true;
}

bool runBack(Runner& r, const Command&, std::string& error) {
  bool locked = false;
  if (r.settingsInFront() && !lockScreenShows(r, error, locked)) return false;
  if (locked) {
    error = "back: the lock screen is in front, and it has no back button";
    return false;
  }
  if (!r.rehearsal() && !r.settingsInFront()) {
    error = "back: SpringBoard is in front, and it has no back button";
    return false;
  }
  if (!succeeded(r.askSettings({"back"}), error)) return false;
  r.say("back: the previous page");
  return true;
}

// Two numbers: a point in screen points.
std::optional<std::pair<double, double>> pointIn(const std::string& x, const std::string& y) {
  auto px = finiteNumber(x), py = finiteNumber(y);
  if (!px || !py) return std::nullopt;
  return std::pair{*px, *py};
}

// "X Y" as a point; nothing for any other text.
std::optional<std::pair<double, double>> pointText(const std::string& text) {
  size_t space = text.find(' ');
  if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) return std::nullopt;
  return pointIn(text.substr(0, space), text.substr(space + 1));
}

// What is wrong with a point a finger is to touch: nothing, or that it lies off the device's screen.
Problem offScreen(std::pair<double, double> point) {
  CGSize screen = ui::Screen::main()->bounds().size;
  if (point.first >= 0 && point.second >= 0 && point.first < screen.width && point.second < screen.height)
    return std::nullopt;
  char text[160];
  std::snprintf(text, sizeof text, "%g %g is off the screen, which is %g × %g points", point.first,
                point.second, screen.width, screen.height);
  return std::string(text);
}

// The text of a tap, as it shows: the rest of the line, without the quotes around it when it has them; or a
// point, X Y.
Problem checkTap(Command& c, const std::filesystem::path&) {
  std::string& text = c.words[0];
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return "tap takes the text to tap, or a point X Y";
  if (auto point = pointText(text)) return offScreen(*point);
  return std::nullopt;
}

// The texts of a dump's list for a person to read, each once: "\"General\", \"Wallpaper\"".
std::string listed(const Json::Array& texts) {
  std::vector<std::string> seen;
  std::string out;
  for (const Json& entry : texts) {
    const Json* text = entry.find("text");
    if (!text || !text->string() || std::find(seen.begin(), seen.end(), *text->string()) != seen.end())
      continue;
    seen.push_back(*text->string());
    out += (out.empty() ? "\"" : ", \"") + *text->string() + "\"";
  }
  return out.empty() ? "no text" : out;
}

// A tap at a point, or at the centre of the front-most label that shows the text, through the same touch.
bool runTap(Runner& r, const Command& c, std::string& error) {
  const std::string& text = c.words[0];
  auto point = pointText(text);
  if (!point && !r.rehearsal()) {
    auto dumped = r.dump();
    if (!succeeded(dumped, error)) return false;
    const Json& state = *dumped;
    const Json* texts = state.find("texts");
    const Json::Array* list = texts ? texts->array() : nullptr;
    for (size_t i = list ? list->size() : 0; i-- > 0 && !point;) {
      const Json* shown = (*list)[i].find("text");
      const Json* frame = (*list)[i].find("frame");
      const Json::Array* f = frame ? frame->array() : nullptr;
      if (!shown || !shown->string() || *shown->string() != text || !f || f->size() != 4) continue;
      const double *x = (*f)[0].number(), *y = (*f)[1].number(), *w = (*f)[2].number(), *h = (*f)[3].number();
      if (x && y && w && h) point = std::pair{*x + *w / 2, *y + *h / 2};
    }
    if (!point) {
      error = "tap: no " + quote(text) + " on the screen; it shows " + listed(list ? *list : Json::Array{});
      return false;
    }
  }
  if (!point) return true;
  if (!succeeded(r.tap(point->first, point->second), error)) {
    error = "tap: " + error;
    return false;
  }
  r.say("tap " + quote(text));
  return true;
}

Problem checkTouch(Command& c, const std::filesystem::path&) {
  const Words& w = c.words;
  if (w[0] == "down" && w.size() == 3 && pointIn(w[1], w[2])) return offScreen(*pointIn(w[1], w[2]));
  if (w[0] == "up" && w.size() == 1) return std::nullopt;
  if (w[0] == "move" && (w.size() == 3 || w.size() == 4) && pointIn(w[1], w[2])) {
    if (auto off = offScreen(*pointIn(w[1], w[2]))) return off;
    if (w.size() == 3) return std::nullopt;
    auto seconds = finiteNumber(w[3]);
    if (seconds && *seconds >= 0 && *seconds <= 60) return std::nullopt;
    return "touch move takes a time of 0 to 60 seconds, not " + quote(w[3]);
  }
  return "touch takes down X Y, move X Y [SECONDS] or up";
}

bool runTouch(Runner& r, const Command& c, std::string& error) {
  const Words& w = c.words;
  bool done;
  if (w[0] == "down") {
    auto p = pointIn(w[1], w[2]);
    done = p && succeeded(r.touchDown(p->first, p->second), error);
  } else if (w[0] == "move") {
    auto p = pointIn(w[1], w[2]);
    double seconds = w.size() == 4 ? finiteNumber(w[3]).value_or(0) : 0;
    done = p && succeeded(r.touchMove(p->first, p->second, seconds), error);
  } else {
    done = succeeded(r.touchUp(), error);
  }
  if (!done) {
    error = "touch " + w[0] + ": " + (error.empty() ? "takes a point" : error);
    return false;
  }
  return true;
}

constexpr double kDragTime = 0.25, kSwipeTime = 0.12;

Problem checkDrag(Command& c, const std::filesystem::path&) {
  const Words& w = c.words;
  if (!pointIn(w[0], w[1]) || !pointIn(w[2], w[3])) return "drag takes X1 Y1 X2 Y2 [SECONDS]";
  if (auto off = offScreen(*pointIn(w[0], w[1]))) return off;
  if (auto off = offScreen(*pointIn(w[2], w[3]))) return off;
  if (w.size() == 5) {
    auto seconds = finiteNumber(w[4]);
    if (!seconds || *seconds < 0 || *seconds > 60)
      return "drag takes a time of 0 to 60 seconds, not " + quote(w[4]);
  }
  return std::nullopt;
}

// Down, moved over the time, and up: the finger of a drag or a swipe.
bool drag(Runner& r, std::pair<double, double> from, std::pair<double, double> to, double seconds,
          std::string& error) {
  return succeeded(r.touchDown(from.first, from.second), error) &&
         succeeded(r.touchMove(to.first, to.second, seconds), error) && succeeded(r.touchUp(), error);
}

bool runDrag(Runner& r, const Command& c, std::string& error) {
  const Words& w = c.words;
  auto from = pointIn(w[0], w[1]), to = pointIn(w[2], w[3]);
  double seconds = w.size() == 5 ? finiteNumber(w[4]).value_or(kDragTime) : kDragTime;
  if (!from || !to || !drag(r, *from, *to, seconds, error)) {
    error = "drag: " + (error.empty() ? "takes X1 Y1 X2 Y2 [SECONDS]" : error);
    return false;
  }
  return true;
}

Problem checkSwipe(Command& c, const std::filesystem::path&) {
  const std::string& d = c.words[0];
  if (d == "up" || d == "down" || d == "left" || d == "right") return std::nullopt;
  return "swipe takes up, down, left or right, not " + quote(d);
}

// Half the screen across its middle, in 0.12 s.
bool runSwipe(Runner& r, const Command& c, std::string& error) {
  CGSize screen = ui::Screen::main()->bounds().size;
  double cx = screen.width / 2, cy = screen.height / 2, dx = screen.width / 4, dy = screen.height / 4;
  const std::string& d = c.words[0];
  std::pair<double, double> from{cx, cy}, to{cx, cy};
  if (d == "up") from.second += dy, to.second -= dy;
  if (d == "down") from.second -= dy, to.second += dy;
  if (d == "left") from.first += dx, to.first -= dx;
  if (d == "right") from.first -= dx, to.first += dx;
  if (!drag(r, from, to, kSwipeTime, error)) {
    error = "swipe " + d + ": " + error;
    return false;
  }
  return true;
}

bool runScroll(Runner& r, const Command& c, std::string& error) {
  return succeeded(r.askSettings({"scroll", c.words[0]}), error);
}

bool runIcon(Runner& r, const Command& c, std::string& error) {
  auto reply = r.askSpringBoard({"icon", c.words[0]});
  if (!succeeded(reply, error)) return false;
  Json out = Json::Object{};
  if (const Json* icon = reply->find("icon")) out.set("icon", *icon);
  r.print(out.dump());
  return true;
}

bool runColour(Runner& r, const Command& c, std::string& error) {
  auto reply = r.askSpringBoard({"colour", c.words[0], c.words[1]});
  if (!succeeded(reply, error)) return false;
  Json out = Json::Object{};
  for (const char* key : {"called", "colour"})
    if (const Json* v = reply->find(key)) out.set(key, *v);
  r.print(out.dump());
  return true;
}

bool runRender(Runner& r, const Command& c, std::string& error) {
  auto shrink = shrinkOf(c.words);
  if (!safeOutputName(c.words[0]) || !shrink) {
    error = "render takes FILE.png|FILE.jpg [--shrink N] with N from 1 to 16";
    return false;
  }
  // Beneath the output folder whatever links it holds: a link that leads out is refused.
  std::filesystem::path file = device::resolveBeneath(r.output(), c.words[0]);
  if (file.empty()) {
    error = "render: " + c.words[0] + " leads out of the output folder through a symbolic link";
    return false;
  }
  if (!r.rehearsal()) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
  }
  if (!succeeded(r.render(file, int(*shrink), c.where()), error)) return false;
  r.say("render: " + file.string());
  return true;
}

Problem checkDump(Command& c, const std::filesystem::path&) {
  if (!c.words.empty() && c.words[0] != "tree") return "dump takes nothing or tree, not " + quote(c.words[0]);
  return std::nullopt;
}

bool runDump(Runner& r, const Command& c, std::string& error) {
  auto dumped = r.dump();
  if (!succeeded(dumped, error)) return false;
  const Json& state = *dumped;
  if (c.words.empty()) {
    r.print(state.dump());
  } else if (const Json* tree = state.find("tree")) {
    std::string text = treeText(*tree);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      r.print(text.substr(start, end - start));
    }
  }
  return true;
}

bool runExpect(Runner& r, const Command& c, std::string& error) {
  auto dumped = r.dump();
  if (!succeeded(dumped, error)) return false;
  const Json& state = *dumped;
  const Words& w = c.words;
  auto found = lookup(state, w[0]);
  Json expected = expectedValue(w[2]);
  if (!found || !compare(*found, w[1], expected)) {
    r.report(c.where() + ": expected " + printable(w[0]) + " " + w[1] + " " + printable(expected.dump()) +
             ", found " + (found ? printable(found->dump()) : "nothing at that path"));
    r.countFailedCheck();
  }
  return true;
}

// ---- Snapshots ------------------------------------------------------------------------------------------

// An expect-screen line's reference and how near the screen must come to it.
struct ScreenCheck {
  std::string name;                 // the reference, relative to the scenario's folder
  std::optional<double> tolerance;  // none: exact bytes
  long long pixels = 0;             // how many pixels may differ
  std::optional<double> percent;    // ... or what share of them
};

base::Expected<ScreenCheck> screenCheckOf(const Words& w) {
  ScreenCheck check{w[0], {}, 0, {}};
  if (!relativeInside(check.name) || !check.name.ends_with(".png"))
    return base::unexpected("expect-screen takes a picture NAME.png beside the scenario (no \"..\"), not " +
                            quote(check.name));
  for (size_t i = 1; i < w.size(); i += 2) {
    if (i + 1 >= w.size() || (w[i] != "--tolerance" && w[i] != "--pixels"))
      return base::unexpected("expect-screen takes NAME.png [--tolerance DE] [--pixels N|P%]");
    const std::string& value = w[i + 1];
    if (w[i] == "--tolerance") {
      auto de = finiteNumber(value);
      if (!de || *de < 0)
        return base::unexpected("--tolerance takes a colour difference of 0 or more, not " + quote(value));
      check.tolerance = de;
    } else if (value.ends_with('%')) {
      auto share = finiteNumber(std::string_view(value).substr(0, value.size() - 1));
      if (!share || *share < 0 || *share > 100)
        return base::unexpected("--pixels takes N or P% with P from 0 to 100, not " + quote(value));
      check.percent = share;
    } else {
      auto count = wholeNumber(value);
      if (!count || *count < 0)
        return base::unexpected("--pixels takes a number of pixels or P%, not " + quote(value));
      check.pixels = *count;
    }
  }
  return check;
}

Problem checkExpectScreen(Command& c, const std::filesystem::path&) {
  auto check = screenCheckOf(c.words);
  if (!check) return check.error();
  return std::nullopt;
}

// `name` with its extension replaced by `suffix` ("refs/locked.png", ".diff.png": "refs/locked.diff.png").
std::string besideName(const std::string& name, const std::string& suffix) {
  return std::filesystem::path(name).replace_extension().string() + suffix;
}

// Writes a picture the check leaves in the output folder; its path, or empty when it cannot.
std::filesystem::path writeOutput(Runner& r, const std::string& name, const cg::Bitmap& picture) {
  std::filesystem::path file = device::resolveBeneath(r.output(), name);
  std::error_code ignored;
  if (!file.empty()) std::filesystem::create_directories(file.parent_path(), ignored);
  if (file.empty() || !cg::codec::writePng(file, picture, true, true)) return {};
  return std::filesystem::absolute(file);
}

// A reference written beside the scenario (recording): its path, or empty with `error`.
std::filesystem::path writeReference(Runner& r, const std::string& name, std::span<const uint8_t> bytes,
                                     std::string& error) {
  std::filesystem::path file = device::resolveBeneath(r.folder(), name);
  std::error_code ignored;
  if (!file.empty()) std::filesystem::create_directories(file.parent_path(), ignored);
  if (file.empty() || !device::writeFileAtomically(file, bytes)) {
    error = "cannot write the reference " + (r.folder() / name).string();
    return {};
  }
  return std::filesystem::absolute(file);
}

// A failed snapshot check: said on standard error with the line, and counted; the run goes on.
void failCheck(Runner& r, const Command& c, const std::string& message) {
  r.report(c.where() + ": " + c.name + " " + c.words[0] + ": " + message);
  r.countFailedCheck();
}

// The reference is recorded when it is missing, or when every reference is being rewritten; true when the
// line is done with (recorded, or failed to).
bool recordReference(Runner& r, const Command& c, std::span<const uint8_t> bytes, bool& wrote,
                     std::string& error) {
  const std::string& name = c.words[0];
  std::error_code missing;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(r.folder() / name, missing));
  if (exists && !r.recording()) return false;
  std::filesystem::path file = writeReference(r, name, bytes, error);
  wrote = !file.empty();
  if (!wrote) return true;
  if (r.recording())
    r.print(c.name + ": recorded " + file.string());
  else
    failCheck(r, c,
              "no reference yet; recorded what shows now as " + file.string() + " (run again to compare)");
  return true;
}

bool runExpectScreen(Runner& r, const Command& c, std::string& error) {
  auto parsed = screenCheckOf(c.words);
  if (!parsed) {
    error = parsed.error();
    return false;
  }
  const ScreenCheck& check = *parsed;
  if (r.rehearsal()) return true;
  if (!succeeded(r.awaitRenders(), error)) return false;  // the reference may be a render
  auto shown = r.screen();
  if (!succeeded(shown, error)) return false;
  bool wrote = false;
  if (recordReference(r, c, cg::codec::encodePng(*shown, true, true), wrote, error)) return wrote;

  const std::filesystem::path reference = r.folder() / check.name;
  cg::codec::DecodeLimits limits;
  limits.maxWidth = limits.maxHeight = 16384;
  auto picture = cg::codec::decodeFile(reference, limits);
  const std::string actualName = besideName(check.name, ".actual.png");
  if (!picture) {
    std::filesystem::path actual = writeOutput(r, actualName, *shown);
    failCheck(r, c,
              "cannot read the reference " + reference.string() + " as a picture; the screen is in " +
                  actual.string());
    return true;
  }
  const cg::Bitmap& expected = picture->bitmap();
  if (expected.width != shown->width || expected.height != shown->height) {
    std::filesystem::path actual = writeOutput(r, actualName, *shown);
    failCheck(r, c,
              "the reference is " + std::to_string(expected.width) + " × " + std::to_string(expected.height) +
                  " pixels, the screen " + std::to_string(shown->width) + " × " +
                  std::to_string(shown->height) + "; the screen is in " + actual.string());
    return true;
  }
  std::vector<snapshot::Mark> marks;
  const snapshot::Comparison found = snapshot::compare(expected, *shown, check.tolerance, &marks);
  const long long total = (long long)shown->width * shown->height;
  const long long allowed = check.percent ? (long long)(*check.percent / 100 * double(total)) : check.pixels;
  if (found.differing <= allowed) return true;
  std::filesystem::path actual = writeOutput(r, actualName, *shown);
  std::filesystem::path diff = writeOutput(r, besideName(check.name, ".diff.png"),
                                           snapshot::diffPicture(expected, *shown, found, marks));
  char largest[32];
  std::snprintf(largest, sizeof largest, "%.2f", found.largest);
  std::string tolerance;
  if (check.tolerance) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", *check.tolerance);
    tolerance = " by more than " + std::string(text);
  }
  failCheck(r, c,
            std::to_string(found.differing) + " of " + std::to_string(total) + " pixels differ" + tolerance +
                " (" + std::to_string(allowed) + " may), the largest difference " + largest +
                " (CIEDE2000), within the " + std::to_string(found.x1 - found.x0) + " × " +
                std::to_string(found.y1 - found.y0) + " pixels at (" + std::to_string(found.x0) + ", " +
                std::to_string(found.y0) + "); the screen is in " + actual.string() +
                ", reference, screen and difference side by side in " + diff.string());
  return true;
}

Problem checkExpectTree(Command& c, const std::filesystem::path&) {
  if (!relativeInside(c.words[0]) || !c.words[0].ends_with(".txt"))
    return "expect-tree takes a text file NAME.txt beside the scenario (no \"..\"), not " + quote(c.words[0]);
  return std::nullopt;
}

bool runExpectTree(Runner& r, const Command& c, std::string& error) {
  const std::string& name = c.words[0];
  if (r.rehearsal()) return true;
  auto dumped = r.dump();
  if (!succeeded(dumped, error)) return false;
  const Json& state = *dumped;
  const Json* tree = state.find("tree");
  const std::string text = tree ? treeText(*tree) : std::string();
  if (!succeeded(r.awaitRenders(), error))
    return false;  // the reference may be a render's neighbour being written
  bool wrote = false;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (recordReference(r, c, bytes, wrote, error)) return wrote;
  const std::filesystem::path reference = r.folder() / name;
  constexpr size_t kMaxTree = size_t(16) << 20;
  auto stored = device::readFileBounded(reference, kMaxTree);
  if (!stored) {
    failCheck(r, c, "cannot read the reference " + reference.string());
    return true;
  }
  const std::string expected(stored->begin(), stored->end());
  if (expected == text) return true;
  std::filesystem::path actual = device::resolveBeneath(r.output(), besideName(name, ".actual.txt"));
  std::error_code ignored;
  if (!actual.empty()) std::filesystem::create_directories(actual.parent_path(), ignored);
  std::string where = "";
  if (!actual.empty() && device::writeFileAtomically(actual, bytes))
    where = "; the tree now is in " + std::filesystem::absolute(actual).string();
  std::string diff = unifiedDiff(expected, text, name, "the screen now");
  if (!diff.empty() && diff.back() == '\n') diff.pop_back();
  failCheck(r, c, "the view tree differs from the reference" + where + "\n" + diff);
  return true;
}

using Rest = CommandRow::Rest;
using Page = CommandRow::Page;

// Every command, in the order `--help` and the README list them.
constexpr CommandRow kCommands[] = {
    {"device", "device DIR",
     "use DIR as the device root: a new or empty folder, or one that was a device root before (default: a "
     "fresh temporary one, removed afterwards)",
     "device phone", 1, 1, Rest::None, nullptr, runDevice, Page::HostFiles},
    {"set", "set KEY VALUE",
     "change a setting through the preference pane's own cell (writes the domain, posts the reload)",
     "set blurslid 0.3", 1, 1, Rest::Required, nullptr, runSet, Page::Runs},
    {"store", "store KEY TYPE VALUE",
     "write a raw value, no notification (real, integer, bool, string, data in hex, array/dict in JSON "
     "without "
     "null)",
     "store blurslid array [1, 2]", 2, 2, Rest::Required, checkStore, runStore, Page::Runs},
    {"store-file", "store-file PATH", "replace the preference file with PATH's bytes",
     "store-file broken.plist", 1, 1, Rest::None, checkStoreFile, runStoreFile, Page::HostFiles},
    {"boot", "boot", "start SpringBoard: the substrate loader loads the tweak, then the views are built",
     "boot", 0, 0, Rest::None, nullptr, runBoot, Page::Runs},
    {"lock", "lock", "authentication false, then the lock screen appears", "lock", 0, 0, Rest::None, nullptr,
     runLock, Page::Runs},
    {"appear", "appear", "the lock screen is about to appear (alone)", "appear", 0, 0, Rest::None, nullptr,
     forward, Page::Runs},
    {"auth", "auth true|false", "set the authentication state (alone)", "auth true", 1, 1, Rest::None,
     checkAuth, forward, Page::Runs},
    {"unlock", "unlock",
     "authentication true, then the lock screen slides up off the screen over 0.4 s (ease out), uncovering "
     "the app in front (the home screen or Settings); a lock meanwhile brings it back at once",
     "unlock", 0, 0, Rest::None, nullptr, runUnlock, Page::Runs},
    {"nowplaying", "nowplaying FILE|none [--background]",
     "change the now-playing artwork (sample:warm, sample:cool, sample:mono are built in)",
     "nowplaying cover.jpg --background", 1, 2, Rest::None, checkNowPlaying, runNowPlaying,
     Page::RunsUnlessHostFile},
    {"reload-view", "reload-view", "the lock-screen controller's view is loaded again", "reload-view", 0, 0,
     Rest::None, nullptr, forward, Page::Runs},
    {"cut-animations", "cut-animations", "cut every running animation short", "cut-animations", 0, 0,
     Rest::None, nullptr, forward, Page::Runs},
    {"wait", "wait SECONDS",
     "advance the device's clock, running what falls due, in time order (not past the end of year 9999)",
     "wait 0.1", 1, 1, Rest::None, checkWait, runWait, Page::Runs},
    {"clock", "clock YYYY-MM-DDTHH:MM",
     "set the date and time the device shows (the status bars and the lock screen), in years 1 to 9999; it "
     "runs on with wait and is kept across a respring",
     "clock 2026-12-24T18:30", 1, 1, Rest::None, checkClock, runClock, Page::Runs},
    {"apply", "apply",
     "tap \"Apply\" in the pane: killall backboardd; SpringBoard restarts and comes up locked", "apply", 0, 0,
     Rest::None, nullptr, runApply, Page::Runs},
    {"scroll", "scroll Y", "scroll the pane's list to content offset Y", "scroll 250", 1, 1, Rest::None,
     checkScroll, runScroll, Page::Runs},
    {"open", "open settings",
     "tap the Settings icon on the home screen: Settings comes in front (an error while locked or with "
     "Settings in front)",
     "open settings", 1, 1, Rest::None, checkOpen, runOpen, Page::Runs},
    {"tap", "tap X Y | tap TEXT",
     "a finger's tap at a point (in points), or at the centre of what shows TEXT (quoted or not) now: a cell "
     "(a switch toggles, a list or link cell opens its page, a choice is chosen), a control, a button "
     "(\"Apply\", the back button), an icon (picture or name), the flashlight; a text not on the screen is "
     "an error that lists the texts that are",
     "tap \"Dark blur\"", 0, 0, Rest::Required, checkTap, runTap, Page::Runs},
    {"touch", "touch down X Y | touch move X Y [SECONDS] | touch up",
     "one finger: down at a point, moved there over SECONDS (a move each 1/60 s, the clock advancing), "
     "lifted; wait, render and expect may come between",
     "touch move 187 300 0.2", 1, 4, Rest::None, checkTouch, runTouch, Page::Runs},
    {"drag", "drag X1 Y1 X2 Y2 [SECONDS]",
     "down, move and up in a row (0.25 s by default): the lock screen follows an upward drag and unlocks "
     "past "
     "a third of the screen or when flicked, a list scrolls, a slider's thumb slides",
     "drag 187 700 187 200", 4, 5, Rest::None, checkDrag, runDrag, Page::Runs},
    {"swipe", "swipe up|down|left|right", "a quick drag across the middle of the screen", "swipe up", 1, 1,
     Rest::None, checkSwipe, runSwipe, Page::Runs},
    {"back", "back", "the navigation bar's back button in the app in front", "back", 0, 0, Rest::None,
     nullptr, runBack, Page::Runs},
    {"home", "home",
     "go to the home screen: the app in front goes to the background, still running (an error while locked)",
     "home", 0, 0, Rest::None, nullptr, runHome, Page::Runs},
    {"icon", "icon BUNDLE_ID", "ask NTFManager for an icon: {\"icon\": [w, h, scale]}",
     "icon com.apple.Preferences", 1, 1, Rest::None, nullptr, runIcon, Page::Runs},
    {"colour", "colour BUNDLE_ID MODE",
     "ask NTFManager for the colour of that icon: {\"called\": …, \"colour\": …}", "colour com.apple.Music 1",
     2, 2, Rest::None, checkColour, runColour, Page::Runs},
    {"render", "render FILE.png|FILE.jpg [--shrink N]",
     "write what the screen shows now, whichever app is in front (N times smaller, box-filtered)",
     "render locked.png", 1, 3, Rest::None, checkRender, runRender, Page::HostFiles, true},
    {"dump", "dump [tree]",
     "print the state as one line of JSON; with tree, the view tree of the app in front as indented text, "
     "one "
     "view a line",
     "dump tree", 0, 1, Rest::None, checkDump, runDump, Page::Runs, true},
    {"expect", "expect PATH OP VALUE",
     "check a dump value (== != < <= > >=); VALUE is JSON, or else text; a step [KEY=VALUE] picks the first "
     "element whose KEY is VALUE, and .. looks at any depth below",
     "expect lockscreen.views[role=overlay].alpha == 0.8", 2, 2, Rest::Required, checkExpect, runExpect,
     Page::Runs, true},
    {"expect-screen", "expect-screen NAME.png [--tolerance DE] [--pixels N|P%]",
     "compare the screen now, exact, with the reference picture NAME.png beside the scenario (recorded when "
     "missing, and the line fails); with --tolerance a pixel differs when its CIEDE2000 colour difference "
     "exceeds DE, and with --pixels that many (or that share) may differ; a failure writes NAME.actual.png "
     "and NAME.diff.png to the output folder",
     "expect-screen locked.png --tolerance 1 --pixels 0.1%", 1, 5, Rest::None, checkExpectScreen,
     runExpectScreen, Page::HostFiles, true},
    {"expect-tree", "expect-tree NAME.txt",
     "compare the view tree of the app in front, as dump tree prints it, with the reference NAME.txt beside "
     "the "
     "scenario (recorded when missing, and the line fails); a failure shows a unified diff and writes "
     "NAME.actual.txt to the output folder",
     "expect-tree settings.txt", 1, 1, Rest::None, checkExpectTree, runExpectTree, Page::HostFiles, true},
    {"print", "print TEXT", "print a line", "print locked", 0, 0, Rest::Optional, nullptr, runPrint,
     Page::Runs, true},
    {"install-tweak", "install-tweak FILE.dylib", "install another tweak library with the filter beside it",
     "install-tweak Extra.dylib", 1, 1, Rest::None, checkInstallTweak, runInstallTweak, Page::HostFiles},
    {"install", "install FILE.deb",
     "install a Debian package with the device's package manager (checked, unpacked whole or not at all, "
     "recorded), then respring",
     "install hello-tweak.deb", 1, 1, Rest::None, checkInstall, runInstall, Page::HostFiles},
    {"remove", "remove PACKAGE", "remove an installed package (exactly its files), then respring",
     "remove com.ondrel.vitreo", 1, 1, Rest::None, checkRemove, runRemove, Page::Runs},
};

}  // namespace

// 2^64 nanoseconds are 584 years; what the apps' clocks may take in all, kept below that.
constexpr double kMaxWaited = 1.8e10;

std::optional<std::string> waitProblem(double time, double waited, double seconds) {
  using namespace dispatch::device_clock;
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", seconds);
  // A millisecond short of the end, whatever the rounding of the apps' and the simulator's sums.
  if (seconds >= double(kEnd) - time - 1e-3)
    return "wait " + std::string(shown) +
           " would take the device's clock past the end of year 9999 (it reads " +
           isoText(Seconds(std::floor(time))) + ")";
  if (seconds > kMaxWaited - waited)
    return "wait " + std::string(shown) +
           " would take the apps' clocks past the 570 years of waiting they count";
  return std::nullopt;
}

ClockCheck::ClockCheck() : time(double(dispatch::device_clock::startTime())) {}

std::optional<std::string> ClockCheck::take(const Command& c) {
  if (c.name == "clock") {
    if (auto t = dispatch::device_clock::parse(c.words[0])) time = double(*t);
  } else if (c.name == "wait") {
    double seconds = finiteNumber(c.words[0]).value_or(0);
    if (auto problem = waitProblem(time, waited, seconds)) return problem;
    time += seconds;
    waited += seconds;
  }
  return std::nullopt;
}

std::span<const CommandRow> commandTable() {
  return kCommands;
}

const CommandRow* findCommand(std::string_view name) {
  for (const CommandRow& row : kCommands)
    if (row.name == name) return &row;
  return nullptr;
}

std::optional<std::string> pageRefusal(const std::string& line, std::span<const CommandRow> table) {
  std::istringstream in(line);
  std::string name, first;
  in >> name >> first;
  if (name.empty() || name.starts_with("#")) return std::nullopt;
  auto row = std::find_if(table.begin(), table.end(), [&](const CommandRow& r) { return r.name == name; });
  if (row == table.end()) return std::nullopt;
  switch (row->page) {
    case Page::Runs:
      return std::nullopt;
    case Page::RunsUnlessHostFile:
      if (first.empty() || first == "none" || first.starts_with("sample:")) return std::nullopt;
      return name + " of a file on the host: the page cannot run it (upload the picture instead)";
    case Page::HostFiles:
      return quote(name) + " names a file on the host: the page cannot run it";
    case Page::Unsaid:
      break;
  }
  return quote(name) + " is not open to the page: the page cannot run it";
}

}  // namespace sim
