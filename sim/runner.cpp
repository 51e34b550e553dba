// Carrying out scenario commands on the device.
#include "runner.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "commands.h"
#include "device/packages.h"
#include "dispatch/device_clock.h"
#include "support/arguments.h"

namespace sim {
namespace {

// A number as a request's word: short, and read back as the same value.
std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

void Runner::print(const std::string& line) const {
  if (captured_ && !rehearsal()) return captured_->push_back(line);
  if (!rehearsal()) std::printf("%s\n", line.c_str());
}

void Runner::say(const std::string& line) const {
  if (progress_ && !rehearsal()) std::printf("%s\n", line.c_str());
}

void Runner::report(const std::string& line) const {
  if (captured_ && !rehearsal()) return captured_->push_back(line);
  if (!rehearsal()) std::fprintf(stderr, "%s\n", line.c_str());
}

Runner::~Runner() {
  if (underlay_ >= 0) ::close(underlay_);
}

bool Runner::boot(std::string& error) {
  finger_ = Finger::Up;
  return rehearsal() || device_->bootSpringBoard(error);
}

std::optional<Json> Runner::askSpringBoard(const std::vector<std::string>& request, std::string& error) {
  if (rehearsal()) return Json::Object{};
  if (!device_->springBoardRunning()) {
    error = "SpringBoard is not running (boot it first)";
    return std::nullopt;
  }
  return device_->ask(device_->springBoard(), request, error);
}

std::optional<Json> Runner::askSettings(const std::vector<std::string>& request, std::string& error) {
  if (rehearsal()) return Json::Object{};
  if (!device_->ensureSettings(error)) return std::nullopt;
  return device_->ask(device_->settings(), request, error);
}

std::optional<Json> Runner::askFront(const std::vector<std::string>& request, std::string& error) {
  if (settingsInFront()) return device_->ask(device_->settings(), request, error);
  return askSpringBoard(request, error);
}

std::string Runner::underlayPath(std::string& error) {
  if (underlay_ < 0) underlay_ = ::memfd_create("vitreo-beneath", MFD_CLOEXEC);
  if (underlay_ < 0) {
    error = "cannot make a memory file for the screen: " + std::string(std::strerror(errno));
    return {};
  }
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(underlay_);
}

std::optional<Json> Runner::askScreen(const std::vector<std::string>& request, std::string& error) {
  if (rehearsal() || !settingsInFront() || !device_->springBoardRunning()) return askFront(request, error);
  auto lock = askSpringBoard({"lock-screen"}, error);
  if (!lock) return std::nullopt;
  auto flag = [&lock](const char* key) {
    const Json* v = lock->find(key);
    return v && v->boolean() && *v->boolean();
  };
  if (!flag("shown")) return askFront(request, error);
  if (!flag("moved")) return askSpringBoard(request, error);
  // Settings' whole screen into a memory file, then SpringBoard's over it down to its lock screen's bottom.
  const Json* bottom = lock->find("bottom");
  std::string beneath = underlayPath(error);
  if (beneath.empty() || !bottom || !bottom->number() ||
      !device_->ask(device_->settings(), {"render", "beneath", "1", "pixels", beneath}, error))
    return std::nullopt;
  std::vector<std::string> over = request;
  over.insert(over.end(), {"under", beneath, shortNumber(*bottom->number())});
  return askSpringBoard(over, error);
}

bool Runner::openSettings(std::string& error) {
  // SpringBoard refuses while locked, whatever lies beneath the lock screen.
  if (!askSpringBoard({"open", "settings"}, error)) return false;
  if (settingsInFront()) {
    error = "Settings is in front already";
    return false;
  }
  if (rehearsal()) return true;
  if (!device_->ensureSettings(error) || !device_->ask(device_->settings(), {"show"}, error)) return false;
  device_->setFront(Device::Front::Settings);
  return true;
}

bool Runner::goHome(std::string& error) {
  if (rehearsal()) return true;
  if (device_->springBoardRunning()) {
    auto sb = askSpringBoard({"lock-screen"}, error);
    if (!sb) return false;
    const Json* locked = sb->find("locked");
    if (locked && locked->boolean() && *locked->boolean()) {
      error = "the device is locked: unlock it to go to the home screen";
      return false;
    }
  }
  bool wasInFront = settingsInFront();
  device_->setFront(Device::Front::SpringBoard);
  return !wasInFront || device_->ask(device_->settings(), {"hide"}, error).has_value();
}

bool Runner::lock(std::string& error) {
  return askSpringBoard({"lock"}, error).has_value();
}

bool Runner::afterTouch(const Json& reply, bool fromSettings, std::string& error) {
  const Json* opens = reply.find("opens");
  if (!fromSettings && opens && opens->string()) return openSettings(error);
  const Json* launched = reply.find("launched");
  if (fromSettings && launched && launched->boolean() && *launched->boolean()) return awaitRespring(error);
  return true;
}

bool Runner::touchDown(double x, double y, std::string& error) {
  if (rehearsal()) return true;
  if (finger_ != Finger::Up) {
    error = "a finger is down already (touch up first)";
    return false;
  }
  std::vector<std::string> request{"touch", "down", shortNumber(x), shortNumber(y)};
  auto taken = [](const std::optional<Json>& reply) {
    const Json* t = reply ? reply->find("taken") : nullptr;
    return t && t->boolean() && *t->boolean();
  };
  // The lock screen and the status bar lie over the app in front.
  if (settingsInFront() && device_->springBoardRunning()) {
    std::vector<std::string> over = request;
    over.push_back(shortNumber(1000));
    auto reply = askSpringBoard(over, error);
    if (!reply) return false;
    if (taken(reply)) {
      finger_ = Finger::SpringBoard;
      return true;
    }
    reply = device_->ask(device_->settings(), request, error);
    if (!reply) return false;
    if (taken(reply)) finger_ = Finger::Settings;
    return true;
  }
  auto reply = askSpringBoard(request, error);
  if (!reply) return false;
  if (taken(reply)) finger_ = Finger::SpringBoard;
  return true;
}

bool Runner::touchMove(double x, double y, double seconds, std::string& error) {
  if (rehearsal()) return true;
  App* held = finger_ == Finger::SpringBoard ? device_->springBoard()
              : finger_ == Finger::Settings  ? device_->settings()
                                             : nullptr;
  if (!held || !held->running) {
    finger_ = Finger::Up;
    error = "no finger is down (touch down first)";
    return false;
  }
  advanceClock(seconds);
  if (!device_->ask(held, {"touch", "move", shortNumber(x), shortNumber(y), shortNumber(seconds)}, error))
    return false;
  // The other app's clock moves as far.
  for (App* app : {device_->springBoard(), device_->settings()})
    if (app && app != held && app->running && !device_->ask(app, {"wait", shortNumber(seconds)}, error))
      return false;
  return true;
}

bool Runner::touchUp(std::string& error) {
  if (rehearsal()) return true;
  App* held = finger_ == Finger::SpringBoard ? device_->springBoard()
              : finger_ == Finger::Settings  ? device_->settings()
                                             : nullptr;
  bool fromSettings = finger_ == Finger::Settings;
  finger_ = Finger::Up;
  if (!held || !held->running) {
    error = "no finger is down (touch down first)";
    return false;
  }
  auto reply = device_->ask(held, {"touch", "up"}, error);
  return reply && afterTouch(*reply, fromSettings, error);
}

bool Runner::tap(double x, double y, std::string& error) {
  if (!touchDown(x, y, error)) return false;
  return finger_ == Finger::Up || touchUp(error);
}

bool Runner::askEveryApp(const std::vector<std::string>& request, std::string& error) {
  if (rehearsal()) return true;
  for (App* app : {device_->springBoard(), device_->settings()})
    if (app && app->running && !device_->ask(app, request, error)) return false;
  return true;
}

bool Runner::lockAfterStart(std::string& error) {
  if (!nowPlaying.empty() && !device_->ask(device_->springBoard(), nowPlaying, error)) return false;
  return device_->ask(device_->springBoard(), {"lock"}, error).has_value();
}

bool Runner::awaitRespring(std::string& error) {
  if (rehearsal()) return true;
  finger_ = Finger::Up;
  // The restarted SpringBoard's home screen lies beneath its lock screen; Settings runs on behind them.
  bool wasInFront = settingsInFront();
  device_->setFront(Device::Front::SpringBoard);
  if (wasInFront && !device_->ask(device_->settings(), {"hide"}, error)) return false;
  return device_->awaitRespring(error) && lockAfterStart(error);
}

bool Runner::respring(std::string& error) {
  if (rehearsal()) return true;
  finger_ = Finger::Up;
  const bool running = device_->springBoardRunning();
  device_->setFront(Device::Front::SpringBoard);
  if (!device_->respring(error)) return false;
  // As after Apply, the restarted SpringBoard comes up locked.
  return !running || lockAfterStart(error);
}

bool Runner::render(const std::filesystem::path& file, int shrink, const std::string& where,
                    std::string& error) {
  if (rehearsal()) return true;
  std::string absolute = std::filesystem::absolute(file).string();
  auto target = renders_.prepare(absolute, shrink, error);
  if (!target) return false;
  auto reply = askScreen({"render", absolute, std::to_string(shrink), "pixels", target->path}, error);
  const Json* size = reply ? reply->find("size") : nullptr;
  const Json::Array* sides = size ? size->array() : nullptr;
  const double* width = sides && sides->size() == 2 ? (*sides)[0].number() : nullptr;
  const double* height = sides && sides->size() == 2 ? (*sides)[1].number() : nullptr;
  if (!width || !height || *width < 1 || *height < 1 || *width > 16384 || *height > 16384) {
    if (reply) error = "cannot write " + absolute + ": the app gave no picture";
    renders_.drop(*target);
    return false;
  }
  renders_.write(*target, absolute, int(*width), int(*height), where);
  return true;
}

std::optional<cg::Bitmap> Runner::screen(std::string& error) {
  if (rehearsal()) return cg::Bitmap();
  const int fd = ::memfd_create("screen", MFD_CLOEXEC);
  if (fd < 0) {
    error = "no memory file for the screen's pixels: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  auto reply = askScreen({"render", "screen", "1", "pixels", path}, error);
  const Json* size = reply ? reply->find("size") : nullptr;
  const Json::Array* sides = size ? size->array() : nullptr;
  const double* width = sides && sides->size() == 2 ? (*sides)[0].number() : nullptr;
  const double* height = sides && sides->size() == 2 ? (*sides)[1].number() : nullptr;
  std::optional<cg::Bitmap> pixels;
  if (width && height && *width >= 1 && *height >= 1 && *width <= 16384 && *height <= 16384) {
    pixels = cg::Bitmap::uninitialised(int(*width), int(*height));
    size_t done = 0;
    while (done < pixels->pixels.size()) {
      ssize_t n = ::pread(fd, pixels->pixels.data() + done, pixels->pixels.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    if (done != pixels->pixels.size()) pixels.reset();
  }
  ::close(fd);
  if (!pixels && reply) error = "the app in front gave no picture of its screen";
  return pixels;
}

Json Runner::dump(std::string& error) {
  Json state = Json::Object{};
  bool lockShown = false, lockMoved = false;
  double lockBottom = 0;
  Json springBoardTexts = Json::Array{};
  if (device_ && device_->springBoardRunning()) {
    auto sb = device_->ask(device_->springBoard(), {"dump"}, error);
    if (!sb) return nullptr;
    for (const char* part :
         {"settings", "lockscreen", "globals", "safeMode", "locked", "torch", "clock", "texts", "tree"})
      if (const Json* value = sb->find(part)) state.set(part, *value);
    const Json* shown = sb->find("lockScreenShown");
    lockShown = shown && shown->boolean() && *shown->boolean();
    const Json* moved = sb->find("lockScreenMoved");
    lockMoved = lockShown && moved && moved->boolean() && *moved->boolean();
    const Json* bottom = sb->find("lockScreenBottom");
    lockBottom = bottom && bottom->number() ? *bottom->number() : 0;
    if (const Json* texts = sb->find("texts")) springBoardTexts = *texts;
    // The lock screen shows over the app in front until it has gone.
    state.set("foreground", settingsInFront() && !lockShown ? "settings" : "springboard");
  } else {
    state.set("settings", nullptr);
    state.set("lockscreen", nullptr);
    state.set("globals", nullptr);
    state.set("safeMode", false);
    state.set("locked", nullptr);
    state.set("clock", dispatch::device_clock::isoText(device_ ? device_->clockTime()
                                                               : dispatch::device_clock::startTime()));
    state.set("texts", Json::Array{});
    state.set("tree", Json::Array{});
    state.set("foreground", nullptr);
  }
  Json pane, tasks = Json::Array{};
  state.set("settingsPage", nullptr);
  if (device_ && device_->settingsRunning()) {
    auto settings = device_->ask(device_->settings(), {"dump"}, error);
    if (!settings) return nullptr;
    if (const Json* p = settings->find("pane")) pane = *p;
    if (const Json* t = settings->find("tasks")) tasks = *t;
    // Settings' screen while it shows; beneath the lock screen's texts while that is moved off its place.
    if (settingsInFront() && !lockShown)
      for (const char* part : {"texts", "tree"})
        if (const Json* value = settings->find(part)) state.set(part, *value);
    const Json* beneath = settings->find("texts");
    if (beneath && beneath->array() && springBoardTexts.array() && settingsInFront() && lockMoved) {
      // Settings' texts below the lock screen's bottom edge, then the lock screen's above it.
      auto middle = [](const Json& text) {
        const Json* frame = text.find("frame");
        const Json::Array* f = frame ? frame->array() : nullptr;
        const double *y = f && f->size() == 4 ? (*f)[1].number() : nullptr,
                     *h = y ? (*f)[3].number() : nullptr;
        return y && h ? *y + *h / 2 : 0.0;
      };
      Json::Array both;
      for (const Json& text : *beneath->array())
        if (middle(text) >= lockBottom) both.push_back(text);
      for (const Json& text : *springBoardTexts.array())
        if (middle(text) < lockBottom) both.push_back(text);
      state.set("texts", both);
    }
    if (const Json* page = settings->find("page")) state.set("settingsPage", *page);
  }
  state.set("pane", pane);
  state.set("tasks", tasks);
  // The device's package database: what is installed, so what runs is always a recorded package.
  Json::Array packages;
  for (const auto& p : device::installedPackages()) {
    Json entry = Json::Object{};
    entry.set("name", p.name);
    entry.set("version", p.version);
    entry.set("status", p.status);
    packages.push_back(std::move(entry));
  }
  state.set("packages", std::move(packages));
  state.set("springboardStarts", springBoardStarts());
  state.set("springboardCrashes", device_ ? device_->crashes() : 0);
  return state;
}

bool Runner::step(const Command& c, std::string& error) {
  // The checker has seen every command; a command it did not make is still refused, not run.
  const CommandRow* row = findCommand(c.name);
  size_t rest = row && row->rest != CommandRow::Rest::None ? 1 : 0;
  if (!row || c.words.size() < row->minWords + (row->rest == CommandRow::Rest::Required ? 1 : 0) ||
      c.words.size() > row->maxWords + rest) {
    error = "not a command that can run: " + quote(c.name);
    return false;
  }
  return row->run(*this, c, error);
}

bool Runner::run(const Scenario& scenario, std::string& error) {
  folder_ = scenario.folder;
  for (const Command& c : scenario.commands) {
    std::string problem;
    int crashes = device_ ? device_->crashes() : 0;
    bool done = step(c, problem) && (rehearsal() || device_->settle(problem));
    if (device_ && device_->crashes() != crashes) {
      // The device carries on in safe mode, locked as after any restart; the run will end in failure, saying
      // where it happened.
      report(c.where() + ": " + printable(device_->crash()));
      crashed_ = true;
      finger_ = Finger::Up;
      std::string ignored;
      if (device_->springBoardRunning() && c.name != "boot") lockAfterStart(ignored);
      continue;
    }
    if (!done) {
      error =
          (failedRender_.empty() ? c.where() : std::exchange(failedRender_, {})) + ": " + printable(problem);
      std::string where, later;
      if (!rehearsal()) renders_.wait(where, later);  // the line's error comes first
      return false;
    }
  }
  if (awaitRenders(error)) return true;
  error = std::exchange(failedRender_, {}) + ": " + printable(error);
  return false;
}

bool checkSettingsOnScratchDevice(const Scenario& scenario, const std::filesystem::path& programs,
                                  std::string& error,
                                  const std::function<void(const std::filesystem::path&)>& holding) {
  std::vector<const Command*> sets;
  for (const Command& c : scenario.commands)
    if (c.name == "set") sets.push_back(&c);
  if (sets.empty()) return true;
  std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-check-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    error = "cannot make a scratch device to check the settings: " + std::string(std::strerror(errno));
    return false;
  }
  if (holding) holding(pattern);
  bool fine = true;
  {
    Device scratch(pattern, programs);
    std::string problem;
    if (!scratch.install(problem) || !scratch.ensureSettings(problem)) {
      error = "cannot start a scratch device to check the settings: " + printable(problem);
      fine = false;
    }
    for (const Command* c : sets) {
      if (!fine) break;
      if (!scratch.ask(scratch.settings(), {"set", c->words[0], c->words[1]}, problem)) {
        error = c->where() + ": " + printable(problem);
        fine = false;
      }
    }
    scratch.shutdown(problem);
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (holding) holding({});
  return fine;
}

}  // namespace sim
