// Carrying out scenario commands on the device.
#include "runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cg/codec.h"
#include "dispatch/device_clock.h"
#include "device/files.h"
#include "device/install.h"
#include "device/paths.h"
#include "foundation/objects.h"
#include "foundation/preferences.h"

namespace sim {

namespace {

constexpr const char* kDomain = "com.ondrel.vitreo";
// store-file takes files larger than any reader accepts (to try those), within reason.
constexpr size_t kMaxStoredFile = size_t(64) << 20;

std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The expected value of an `expect`: JSON when it reads as JSON, else the text itself.
Json expectedValue(const std::string& text) {
  if (auto json = Json::parse(text)) return *json;
  return text;
}

bool compare(const Json& found, const std::string& op, const Json& expected) {
  if (op == "==") return found == expected;
  if (op == "!=") return !(found == expected);
  const double *a = found.number(), *b = expected.number();
  if (a && b) {
    if (op == "<") return *a < *b;
    if (op == "<=") return *a <= *b;
    if (op == ">") return *a > *b;
    return *a >= *b;
  }
  const std::string *s = found.string(), *t = expected.string();
  if (s && t) {
    if (op == "<") return *s < *t;
    if (op == "<=") return *s <= *t;
    if (op == ">") return *s > *t;
    return *s >= *t;
  }
  return false;
}

// A cover picture of our own: two colours in diagonal bands, so its average is known.
std::vector<uint8_t> coverBytes(const std::string& name) {
  struct Palette {
    uint8_t a[3], b[3];
  };
  Palette p = name == "cool"   ? Palette{{40, 90, 200}, {20, 170, 190}}
              : name == "mono" ? Palette{{20, 20, 20}, {235, 235, 235}}
                               : Palette{{220, 70, 40}, {250, 170, 40}};
  cg::Bitmap pixels(300, 300);
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x) {
      const uint8_t* c = ((x + y) / 50) % 2 ? p.b : p.a;
      uint8_t* px = pixels.row(y) + 4 * x;
      px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
    }
  return cg::codec::encodePng(pixels, true);
}

}  // namespace

std::filesystem::path Runner::sampleCover(const std::string& name) {
  std::filesystem::path file = device::hostPath("/var/mobile/Media/Artwork/" + name + ".png");
  device::writeFileAtomically(file, coverBytes(name));
  return file;
}

bool Runner::needSpringBoard(std::string& error) {
  if (device_.springBoardRunning()) return true;
  error = "SpringBoard is not running (boot it first)";
  return false;
}

bool Runner::store(const Command& c, std::string& error) {
  const std::string &key = c.words[0], &type = c.words[1], &text = c.words[2];
  objc::id value;
  if (type == "real") value = fnd::number(std::strtod(text.c_str(), nullptr));
  if (type == "integer") value = fnd::number(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
  if (type == "bool") value = fnd::number(text == "true");
  if (type == "string") value = fnd::string(text);
  if (type == "data") value = fnd::data(fromHex(text));
  if (type == "array" || type == "dict") value = fnd::preferences::objectFromValue(*plist::parseJson(text));
  if (!fnd::preferences::write(kDomain, key, value)) {
    const int why = errno;
    error = "cannot write the preference file: " +
            std::string(fnd::preferences::fileOf(kDomain).empty()
                            ? "a symbolic link in the device root leads outside it"
                            : std::strerror(why));
    return false;
  }
  return true;
}

Json Runner::dump(std::string& error) {
  Json state = Json::Object{};
  if (device_.springBoardRunning()) {
    auto sb = device_.ask(device_.springBoard(), {"dump"}, error);
    if (!sb) return nullptr;
    for (const char* part : {"settings", "lockscreen", "globals", "safeMode", "locked", "clock", "texts"})
      if (const Json* value = sb->find(part)) state.set(part, *value);
  } else {
    state.set("settings", nullptr);
    state.set("lockscreen", nullptr);
    state.set("globals", nullptr);
    state.set("safeMode", false);
    state.set("locked", nullptr);
    state.set("clock", dispatch::device_clock::isoText(device_.clockTime()));
    state.set("texts", Json::Array{});
  }
  Json pane, tasks = Json::Array{};
  if (device_.settingsRunning()) {
    auto settings = device_.ask(device_.settings(), {"dump"}, error);
    if (!settings) return nullptr;
    if (const Json* p = settings->find("pane")) pane = *p;
    if (const Json* t = settings->find("tasks")) tasks = *t;
  }
  state.set("pane", pane);
  state.set("tasks", tasks);
  state.set("springboardStarts", device_.springBoardStarts());
  state.set("springboardCrashes", device_.crashes());
  return state;
}

bool Runner::setClock(const Command& c, std::string& error) {
  auto time = dispatch::device_clock::parse(c.words[0]);
  if (!time) {
    error = "clock takes YYYY-MM-DDTHH:MM, not \"" + c.words[0] + "\"";
    return false;
  }
  device_.setClock(*time);
  for (App* app : {device_.springBoard(), device_.settings()})
    if (app && app->running && !device_.ask(app, {"clock", c.words[0]}, error)) return false;
  if (progress_) std::printf("clock: %s\n", c.words[0].c_str());
  return true;
}

bool Runner::step(const Command& c, std::string& error) {
  const std::string& n = c.name;
  const auto& w = c.words;
  auto say = [&](const std::string& line) {
    if (progress_) std::printf("%s\n", line.c_str());
  };
  if (n == "device") return true;  // chosen before the device was made
  if (n == "print") {
    std::printf("%s\n", w.empty() ? "" : w[0].c_str());
    return true;
  }
  if (n == "set") {
    if (!device_.ensureSettings(error) || !device_.ask(device_.settings(), {"set", w[0], w[1]}, error))
      return false;
    say("set: " + w[0] + " = " + w[1] + " through the pane");
    return true;
  }
  if (n == "store") return store(c, error);
  if (n == "install-tweak") {
    std::string why;
    if (device::installTweak(w[0], &why)) return true;
    error = "cannot install " + w[0] + ": " + why;
    return false;
  }
  if (n == "store-file") {
    auto bytes = device::readFileBounded(w[0], kMaxStoredFile);
    if (!bytes) {
      error = "cannot read " + w[0];
      return false;
    }
    if (device::writeFileAtomically(fnd::preferences::fileOf(kDomain), *bytes)) return true;
    error = "cannot replace the preference file";
    return false;
  }
  if (n == "boot") {
    if (!device_.bootSpringBoard(error)) return false;
    say("boot: SpringBoard started and loaded the tweak");
    return true;
  }
  if (n == "apply") {
    if (!device_.ensureSettings(error) || !device_.ask(device_.settings(), {"apply"}, error)) return false;
    if (!device_.awaitRespring(error)) return false;
    if (!nowPlaying_.empty() && !device_.ask(device_.springBoard(), nowPlaying_, error)) return false;
    say("apply: killall backboardd; SpringBoard restarted (start " +
        std::to_string(device_.springBoardStarts()) + ")");
    return true;
  }
  if (n == "scroll") {
    if (!device_.ensureSettings(error)) return false;
    return device_.ask(device_.settings(), {"scroll", w[0]}, error).has_value();
  }
  if (n == "clock") return setClock(c, error);
  if (n == "wait") {
    device_.advanceClock(std::strtod(w[0].c_str(), nullptr));
    for (App* app : {device_.springBoard(), device_.settings()})
      if (app && app->running && !device_.ask(app, {"wait", w[0]}, error)) return false;
    say("wait: " + w[0] + " s");
    return true;
  }
  if (n == "dump") {
    Json state = dump(error);
    if (state.isNull()) return false;
    std::printf("%s\n", state.dump().c_str());
    return true;
  }
  if (n == "expect") {
    Json state = dump(error);
    if (state.isNull()) return false;
    auto found = lookup(state, w[0]);
    Json expected = expectedValue(w[2]);
    if (!found || !compare(*found, w[1], expected)) {
      std::fprintf(stderr, "%s: expected %s %s %s, found %s\n", c.where().c_str(), w[0].c_str(), w[1].c_str(),
                   expected.dump().c_str(), found ? found->dump().c_str() : "nothing at that path");
      ++failedChecks_;
    }
    return true;
  }

  // Everything else is asked of SpringBoard.
  if (!needSpringBoard(error)) return false;
  std::vector<std::string> request{n};
  if (n == "nowplaying") {
    request.push_back(w[0] == "none"                ? ""
                      : w[0].starts_with("sample:") ? sampleCover(w[0].substr(7)).string()
                                                    : w[0]);
    if (w.size() == 2) request.push_back("background");
  } else if (n == "render") {
    // Beneath the output folder whatever links it holds: a link that leads out is refused.
    std::filesystem::path file = device::resolveBeneath(output_, w[0]);
    if (file.empty()) {
      error = "render: " + w[0] + " leads out of the output folder through a symbolic link";
      return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    request.push_back(std::filesystem::absolute(file).string());
    if (w.size() == 3) request.push_back(w[2]);
  } else {
    request.insert(request.end(), w.begin(), w.end());
  }
  auto reply = device_.ask(device_.springBoard(), request, error);
  if (!reply) return false;
  if (n == "nowplaying") nowPlaying_ = {request[0], request[1]};
  if (n == "icon" || n == "colour") {
    Json out = Json::Object{};
    for (const char* key : {"icon", "called", "colour"})
      if (const Json* v = reply->find(key)) out.set(key, *v);
    std::printf("%s\n", out.dump().c_str());
  }
  if (n == "render") say("render: " + (output_ / w[0]).string());
  if (n == "lock") say("lock: authentication false, then the lock screen appeared");
  if (n == "unlock")
    say("unlock: authentication true; the lock screen slides away over 0.4 s, the home-screen picture "
        "fading");
  if (n == "nowplaying") say("nowplaying: the music changed (" + w[0] + ")");
  return true;
}

bool Runner::run(const Scenario& scenario, std::string& error) {
  for (const Command& c : scenario.commands) {
    std::string problem;
    int crashes = device_.crashes();
    bool done = step(c, problem) && device_.settle(problem);
    if (device_.crashes() != crashes) {
      // The device carries on in safe mode; the run will end in failure, saying where it happened.
      std::fprintf(stderr, "%s: %s\n", c.where().c_str(), device_.crash().c_str());
      crashed_ = true;
      continue;
    }
    if (!done) {
      error = c.where() + ": " + problem;
      return false;
    }
  }
  return true;
}

}  // namespace sim
