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
// Carries out a scenario's commands by sending JSON requests to two apps, SpringBoard and
// Settings, through the device, and reading their replies. The run loop takes one command at a
// time, lets the device settle, then compares crash counts before going on. Which app gets a
// request depends on the device's front app, on whether the lock screen covers it and on which app
// holds the finger, so the order of front changes and requests matters. Picture files are finished
// in the background and waited for at the end. Without a device the requests are answered with
// empty objects or skipped.
void Runner::print(const std::string& line) const {
  if (captured_ && !rehearsal()) return captured_->push_back(line);
  if (!rehearsal()) std::printf("%s\n", line.c_str());
}

// Progress lines go straight to standard output even while a capture is set, so they do not mix
// with the lines kept for the caller.
void Runner::say(const std::string& line) const {
  if (progress_ && !rehearsal()) std::printf("%s\n", line.c_str());
}

// While a capture is set, failed checks go into the same list as the command output, which keeps
// the two in the order they happened.
void Runner::report(const std::string& line) const {
  if (captured_ && !rehearsal()) return captured_->push_back(line);
  if (!rehearsal()) std::fprintf(stderr, "%s\n", line.c_str());
}

Runner::~Runner() {
  if (underlay_ >= 0) ::close(underlay_);
}

base::Expected<Json> Runner::askApp(App* app, const Json::Array& request) {
  return device_->ask(app, request);
}

// The finger is lifted before anything else, since a touch held by an earlier SpringBoard means
// nothing to a new one.
base::Expected<void> Runner::boot() {
  finger_ = Finger::Up;
  if (rehearsal()) return {};
  return device_->bootSpringBoard();
}

// The empty object given in a rehearsal makes later `find` calls on the reply come back with
// nothing, so callers take their "not set" path without a special case.
base::Expected<Json> Runner::askSpringBoard(const Json::Array& request) {
  if (rehearsal()) return Json(Json::Object{});
  if (!device_->springBoardRunning()) return base::unexpected("SpringBoard is not running (boot it first)");
  return askApp(device_->springBoard(), request);
}

base::Expected<Json> Runner::askSettings(const Json::Array& request) {
  if (rehearsal()) return Json(Json::Object{});
  if (auto started = device_->ensureSettings(); !started) return base::unexpected(started.error());
  return askApp(device_->settings(), request);
}

// In a rehearsal `settingsInFront` is false, so the request falls through to askSpringBoard and
// its empty answer; the null device is not touched.
base::Expected<Json> Runner::askFront(const Json::Array& request) {
  if (settingsInFront()) return askApp(device_->settings(), request);
  return askSpringBoard(request);
}

base::Expected<std::string> Runner::underlayPath() {
  // Made on first use and kept for later calls; the destructor closes it. The descriptor is
  // close-on-exec, so a program started from here does not inherit it and has to open the file by
  // the path returned below.
  if (underlay_ < 0) underlay_ = ::memfd_create("vitreo-beneath", MFD_CLOEXEC);
  if (underlay_ < 0)
    return base::unexpected("cannot make a memory file for the screen: " + std::string(std::strerror(errno)));
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(underlay_);
}

// Picks one of three pictures. With Settings in front and SpringBoard running, SpringBoard is
// asked about its lock screen first: not shown gives Settings alone, shown in its place gives
// SpringBoard alone, and shown but moved gives both, one laid over the other. In the other cases
// the app in front is enough.
base::Expected<Json> Runner::askScreen(const Json::Array& request) {
  if (rehearsal() || !settingsInFront() || !device_->springBoardRunning()) return askFront(request);
  auto lock = askSpringBoard({"lock-screen"});
  if (!lock) return lock;
  auto flag = [&lock](const char* key) {
    const Json* v = lock->find(key);
    return v && v->boolean() && *v->boolean();
  };
  if (!flag("shown")) return askFront(request);
  if (!flag("moved")) return askSpringBoard(request);
  // Settings' whole screen into a memory file, then SpringBoard's over it down to its lock screen's bottom.
  const Json* bottom = lock->find("bottom");
  auto beneath = underlayPath();
  if (!beneath) return base::unexpected(beneath.error());
  // A lock screen that gave no bottom edge leaves nothing to lay Settings beneath.
  if (!bottom || !bottom->number()) return base::unexpected("");
  // Settings must draw first, because SpringBoard's request below names the file it has filled. It
  // is drawn at factor 1 whatever factor the caller asked for; the caller's factor goes only to
  // SpringBoard.
  if (auto under = askApp(device_->settings(), {"render", "beneath", 1, "pixels", *beneath}); !under)
    return under;
  Json::Array over = request;
  // The caller's request stays as it was and gains three values at its end: {"render", F, 2,
  // "pixels", P} becomes {"render", F, 2, "pixels", P, "under", path, bottom}.
  over.insert(over.end(), {"under", *beneath, *bottom->number()});
  return askSpringBoard(over);
}

// SpringBoard is asked before the check for Settings being in front, so on a locked device its
// refusal is the error given, even when Settings lies beneath the lock screen. The front changes
// only after Settings has started and answered "show", so a failure on the way leaves the front as
// it was.
base::Expected<void> Runner::openSettings() {
  // SpringBoard refuses while locked, whatever lies beneath the lock screen.
  if (auto opened = askSpringBoard({"open", "settings"}); !opened) return base::unexpected(opened.error());
  if (settingsInFront()) return base::unexpected("Settings is in front already");
  if (rehearsal()) return {};
  if (auto started = device_->ensureSettings(); !started) return started;
  if (auto shown = askApp(device_->settings(), {"show"}); !shown) return base::unexpected(shown.error());
  device_->setFront(Device::Front::Settings);
  return {};
}

base::Expected<void> Runner::goHome() {
  if (rehearsal()) return {};
  // With SpringBoard not running there is no lock screen to ask about, and the front is changed
  // without the check.
  if (device_->springBoardRunning()) {
    auto sb = askSpringBoard({"lock-screen"});
    if (!sb) return base::unexpected(sb.error());
    const Json* locked = sb->find("locked");
    if (locked && locked->boolean() && *locked->boolean())
      return base::unexpected("the device is locked: unlock it to go to the home screen");
  }
  // Read before the front is changed, since `settingsInFront` looks at the very value the next
  // line sets.
  bool wasInFront = settingsInFront();
  device_->setFront(Device::Front::SpringBoard);
  if (!wasInFront) return {};
  if (auto hidden = askApp(device_->settings(), {"hide"}); !hidden) return base::unexpected(hidden.error());
  return {};
}

base::Expected<void> Runner::lock() {
  if (auto locked = askSpringBoard({"lock"}); !locked) return base::unexpected(locked.error());
  return {};
}

// Reads a reply by the app it came from: "opens" counts only from SpringBoard and "launched" only
// from Settings. "opens" needs just to be a string; its text is not looked at, and the result is
// openSettings in each case.
base::Expected<void> Runner::afterTouch(const Json& reply, bool fromSettings) {
  const Json* opens = reply.find("opens");
  if (!fromSettings && opens && opens->string()) return openSettings();
  const Json* launched = reply.find("launched");
  if (fromSettings && launched && launched->boolean() && *launched->boolean()) return awaitRespring();
  return {};
}

// Finds which app takes the touch and records it in `finger_`, which touchMove and touchUp then
// follow. A touch that no app takes is not an error: the finger simply stays Up, and `tap` relies
// on that.
base::Expected<void> Runner::touchDown(double x, double y) {
  if (rehearsal()) return {};
  if (finger_ != Finger::Up) return base::unexpected("a finger is down already (touch up first)");
  Json::Array request{"touch", "down", x, y};
  auto taken = [](const Json& reply) {
    const Json* t = reply.find("taken");
    return t && t->boolean() && *t->boolean();
  };
  // The lock screen and the status bar lie over the app in front.
  if (settingsInFront() && device_->springBoardRunning()) {
    // SpringBoard gets a copy with one more value at its end; Settings, asked only when
    // SpringBoard did not take the touch, gets the plain request.
    Json::Array over = request;
    over.push_back(1000);
    auto reply = askSpringBoard(over);
    if (!reply) return base::unexpected(reply.error());
    if (taken(*reply)) {
      finger_ = Finger::SpringBoard;
      return {};
    }
    reply = askApp(device_->settings(), request);
    if (!reply) return base::unexpected(reply.error());
    if (taken(*reply)) finger_ = Finger::Settings;
    return {};
  }
  auto reply = askSpringBoard(request);
  if (!reply) return base::unexpected(reply.error());
  if (taken(*reply)) finger_ = Finger::SpringBoard;
  return {};
}

base::Expected<void> Runner::touchMove(double x, double y, double seconds) {
  if (rehearsal()) return {};
  App* held = finger_ == Finger::SpringBoard ? device_->springBoard()
              : finger_ == Finger::Settings  ? device_->settings()
                                             : nullptr;
  // The app holding the touch may have stopped since the finger landed. The finger is then put Up,
  // so that the next touchDown is not refused for a finger nobody holds.
  if (!held || !held->running) {
    finger_ = Finger::Up;
    return base::unexpected("no finger is down (touch down first)");
  }
  // The device's clock moves first, then the app under the finger moves with its touch, then the
  // other running app waits as long. With `seconds` 0.5 the three each go forward by 0.5; leaving
  // one out would let them drift apart.
  advanceClock(seconds);
  if (auto moved = askApp(held, {"touch", "move", x, y, seconds}); !moved)
    return base::unexpected(moved.error());
  // The other app's clock moves as far.
  for (App* app : {device_->springBoard(), device_->settings()})
    if (app && app != held && app->running)
      if (auto waited = askApp(app, {"wait", seconds}); !waited) return base::unexpected(waited.error());
  return {};
}

base::Expected<void> Runner::touchUp() {
  if (rehearsal()) return {};
  App* held = finger_ == Finger::SpringBoard ? device_->springBoard()
              : finger_ == Finger::Settings  ? device_->settings()
                                             : nullptr;
  // Taken before `finger_` is cleared, as afterTouch needs to know which app replied. Clearing
  // comes before the request, so even a failed lift leaves the finger Up and a new touch can
  // begin.
  bool fromSettings = finger_ == Finger::Settings;
  finger_ = Finger::Up;
  if (!held || !held->running) return base::unexpected("no finger is down (touch down first)");
  auto reply = askApp(held, {"touch", "up"});
  if (!reply) return base::unexpected(reply.error());
  return afterTouch(*reply, fromSettings);
}

base::Expected<void> Runner::tap(double x, double y) {
  if (auto down = touchDown(x, y); !down) return down;
  // Nothing took the touch, so there is nothing to lift; touchUp would report an error here.
  if (finger_ == Finger::Up) return {};
  return touchUp();
}

// Stops at the first app that fails, so Settings is not asked when SpringBoard gave an error.
base::Expected<void> Runner::askEveryApp(const Json::Array& request) {
  if (rehearsal()) return {};
  for (App* app : {device_->springBoard(), device_->settings()})
    if (app && app->running)
      if (auto reply = askApp(app, request); !reply) return base::unexpected(reply.error());
  return {};
}

// Sends what plays before the lock, and skips it when nothing was recorded. It goes through askApp
// directly, without askSpringBoard's checks for a rehearsal or a stopped SpringBoard, so callers
// must have ruled out both.
base::Expected<void> Runner::lockAfterStart() {
  if (!nowPlaying.empty())
    if (auto told = askApp(device_->springBoard(), nowPlaying); !told) return base::unexpected(told.error());
  if (auto locked = askApp(device_->springBoard(), {"lock"}); !locked)
    return base::unexpected(locked.error());
  return {};
}

// Settings is hidden only if it was in front, and before the wait for the restart. The finger is
// lifted first, because the app that held it may be the one going away.
base::Expected<void> Runner::awaitRespring() {
  if (rehearsal()) return {};
  finger_ = Finger::Up;
  // The restarted SpringBoard's home screen lies beneath its lock screen; Settings runs on behind them.
  bool wasInFront = settingsInFront();
  device_->setFront(Device::Front::SpringBoard);
  if (wasInFront)
    if (auto hidden = askApp(device_->settings(), {"hide"}); !hidden) return base::unexpected(hidden.error());
  if (auto restarted = device_->awaitRespring(); !restarted) return restarted;
  return lockAfterStart();
}

base::Expected<void> Runner::respring() {
  if (rehearsal()) return {};
  finger_ = Finger::Up;
  // Must be read before the restart, which could change the answer. It decides whether there is a
  // SpringBoard to tell what plays and to lock afterwards.
  const bool running = device_->springBoardRunning();
  device_->setFront(Device::Front::SpringBoard);
  if (auto restarted = device_->respring(); !restarted) return restarted;
  // As after Apply, the restarted SpringBoard comes up locked.
  if (!running) return {};
  return lockAfterStart();
}

// The pixels' destination has to be prepared first, because its path is part of the request the
// app answers. After that the target is either dropped on a failure or handed to the writer;
// success here means only that the picture was handed over, not that the file exists.
base::Expected<void> Runner::render(const std::filesystem::path& file, int shrink, const std::string& where) {
  if (rehearsal()) return {};
  std::string absolute = std::filesystem::absolute(file).string();
  auto target = renders_.prepare(absolute, shrink);
  if (!target) return base::unexpected(target.error());
  auto reply = askScreen({"render", absolute, shrink, "pixels", target->path});
  const Json* size = reply ? reply->find("size") : nullptr;
  const Json::Array* sides = size ? size->array() : nullptr;
  const double* width = sides && sides->size() == 2 ? (*sides)[0].number() : nullptr;
  const double* height = sides && sides->size() == 2 ? (*sides)[1].number() : nullptr;
  // The pointers are null unless the reply holds a list of exactly two numbers, so a failed
  // request, a missing size and a wrong shape all end here. The range 1 to 16384 is checked before
  // the numbers are turned into ints.
  if (!width || !height || *width < 1 || *height < 1 || *width > 16384 || *height > 16384) {
    renders_.drop(*target);
    return base::unexpected(reply ? "cannot write " + absolute + ": the app gave no picture" : reply.error());
  }
  renders_.write(*target, absolute, int(*width), int(*height), where);
  return {};
}

// Asks for the same picture as `render` at factor 1, but reads the pixels back at once from a
// memory file. The file lives only for this call, and the paths after its making all reach the one
// `close`.
base::Expected<cg::Bitmap> Runner::screen() {
  if (rehearsal()) return cg::Bitmap();
  const int fd = ::memfd_create("screen", MFD_CLOEXEC);
  if (fd < 0)
    return base::unexpected("no memory file for the screen's pixels: " + std::string(std::strerror(errno)));
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  auto reply = askScreen({"render", "screen", 1, "pixels", path});
  const Json* size = reply ? reply->find("size") : nullptr;
  const Json::Array* sides = size ? size->array() : nullptr;
  const double* width = sides && sides->size() == 2 ? (*sides)[0].number() : nullptr;
  const double* height = sides && sides->size() == 2 ? (*sides)[1].number() : nullptr;
  std::optional<cg::Bitmap> pixels;
  if (width && height && *width >= 1 && *height >= 1 && *width <= 16384 && *height <= 16384) {
    pixels = cg::Bitmap::uninitialised(int(*width), int(*height));
    size_t done = 0;
    // `pread` may give fewer bytes than asked, so reading goes on from `done` until the bitmap is
    // full. An interrupted call is tried again; an end of file or another error leaves the loop,
    // and a picture that came up short is thrown away rather than returned half filled.
    while (done < pixels->pixels.size()) {
      ssize_t n = ::pread(fd, pixels->pixels.data() + done, pixels->pixels.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    if (done != pixels->pixels.size()) pixels.reset();
  }
  ::close(fd);
  if (pixels) return std::move(*pixels);
  return base::unexpected(reply ? "the app in front gave no picture of its screen" : reply.error());
}

namespace {

// Sets each key of `part` (an app's part of the dump, under its final keys) in `state`.
void place(Json& state, const Json* part) {
  if (const Json::Object* keys = part ? part->object() : nullptr)
    for (const auto& [key, value] : *keys) state.set(key, value);
}

bool flag(const Json* object, const char* key) {
  const Json* value = object ? object->find(key) : nullptr;
  return value && value->boolean() && *value->boolean();
}

}  // namespace

base::Expected<Json> Runner::dump() {
  Json state = Json::Object{};
  bool lockShown = false, lockMoved = false;
  double lockBottom = 0;
  if (device_ && device_->springBoardRunning()) {
    auto sb = askApp(device_->springBoard(), {"dump"});
    if (!sb) return sb;
    place(state, sb->find("dump"));
    const Json* lock = sb->find("lockScreen");
    lockShown = flag(lock, "shown");
    // `lockMoved` implies `lockShown`, so the merging of texts further down needs to test only the
    // one.
    lockMoved = lockShown && flag(lock, "moved");
    const Json* bottom = lock ? lock->find("bottom") : nullptr;
    lockBottom = bottom && bottom->number() ? *bottom->number() : 0;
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
  // Set before Settings is asked, so the keys are present when it does not run, and give way to
  // its values when it does.
  state.set("settingsPage", nullptr);
  state.set("pane", nullptr);
  state.set("tasks", Json::Array{});
  if (device_ && device_->settingsRunning()) {
    auto settings = askApp(device_->settings(), {"dump"});
    if (!settings) return settings;
    place(state, settings->find("dump"));
    // Settings' screen while it shows; beneath the lock screen's texts while that is moved off its place.
    const Json* screen = settings->find("screen");
    if (settingsInFront() && !lockShown) place(state, screen);
    const Json* beneath = screen ? screen->find("texts") : nullptr;
    const Json* above = state.find("texts");
    if (beneath && beneath->array() && above && above->array() && settingsInFront() && lockMoved) {
      // Settings' texts below the lock screen's bottom edge, then the lock screen's above it.
      auto middle = [](const Json& text) {
        // A text is placed by the middle of its frame, taken from the frame's second and fourth
        // numbers: y 100 and height 40 give 120. With the lock screen's bottom at 110, a Settings
        // text there is kept and a lock screen text there is left out. A text without a usable
        // frame counts as being at 0.
        const Json* frame = text.find("frame");
        const Json::Array* f = frame ? frame->array() : nullptr;
        const double *y = f && f->size() == 4 ? (*f)[1].number() : nullptr,
                     *h = y ? (*f)[3].number() : nullptr;
        return y && h ? *y + *h / 2 : 0.0;
      };
      Json::Array both;
      for (const Json& text : *beneath->array())
        if (middle(text) >= lockBottom) both.push_back(text);
      for (const Json& text : *above->array())
        if (middle(text) < lockBottom) both.push_back(text);
      // `above` points into `state`, so the merged list is built apart and replaces "texts" only
      // once both loops are done.
      state.set("texts", both);
    }
  }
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

base::Expected<Json> Runner::forward(const Command& c) {
  const Json::Array request = requestOf(c);
  // A command without a row is treated as one that runs in the simulator and so ends in the error
  // below.
  switch (c.row ? c.row->where : CommandRow::Where::Simulator) {
    case CommandRow::Where::SpringBoard:
      return askSpringBoard(request);
    case CommandRow::Where::Settings:
      return askSettings(request);
    case CommandRow::Where::Front:
      return askFront(request);
    case CommandRow::Where::EveryApp:
      if (auto asked = askEveryApp(request); !asked) return base::unexpected(asked.error());
      // Several apps may have answered, so there is no single reply to hand back; an empty object
      // stands for success.
      return Json(Json::Object{});
    case CommandRow::Where::Simulator:
      break;
  }
  return base::unexpected(quote(c.name) + " runs in the simulator: there is no app to send it to");
}

base::Expected<void> Runner::run(const Scenario& scenario) {
  folder_ = scenario.folder;
  for (const Command& c : scenario.commands) {
    std::string problem;
    // Taken anew for each command, so a crash is put down to the line during which the count
    // changed.
    int crashes = device_ ? device_->crashes() : 0;
    auto stepped = runCommand(*this, c);
    // A line that only looks sets nothing going in the apps: there is nothing to settle after it.
    const CommandRow* row = findCommand(c.name);
    // Settling can fail as well, and its error then becomes the command's own. It comes before the
    // crash count is compared, so a crash that shows only while things settle still belongs to
    // this line.
    if (stepped && !rehearsal() && !(row && row->onlyLooks)) stepped = device_->settle();
    if (!stepped) problem = stepped.error();
    bool done = stepped.has_value();
    // Looked at before the command's own error: when SpringBoard crashed, the crash is reported,
    // the error is passed over and the run goes on with the next line.
    if (device_ && device_->crashes() != crashes) {
      // The device carries on in safe mode, locked as after any restart; the run will end in failure, saying
      // where it happened.
      report(c.where() + ": " + printable(device_->crash()));
      crashed_ = true;
      finger_ = Finger::Up;
      // The crash already fails the run; a failure to lock as well adds nothing to say.
      if (device_->springBoardRunning() && c.name != "boot") (void)lockAfterStart();
      continue;
    }
    if (!done) {
      std::string error =
          (failedRender_.empty() ? c.where() : std::exchange(failedRender_, {})) + ": " + printable(problem);
      if (!rehearsal()) (void)renders_.wait();  // the line's error comes first
      return base::unexpected(std::move(error));
    }
  }
  // The last pictures may still be on their way to disk, and a failed write must fail the run even
  // though its command succeeded.
  auto written = awaitRenders();
  if (written) return {};
  return base::unexpected(std::exchange(failedRender_, {}) + ": " + printable(written.error()));
}

base::Expected<void> checkSettingsOnScratchDevice(
    const Scenario& scenario, const std::filesystem::path& programs,
    const std::function<void(const std::filesystem::path&)>& holding) {
  std::vector<const Command*> sets;
  for (const Command& c : scenario.commands)
    if (c.name == "set") sets.push_back(&c);
  // A scenario with no `set` lines costs nothing: no folder is made and no app started.
  if (sets.empty()) return {};
  std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-check-XXXXXX").string();
  // `mkdtemp` writes the name it chose over the six X characters, so from here on `pattern` is the
  // folder's real path.
  if (!mkdtemp(pattern.data()))
    return base::unexpected("cannot make a scratch device to check the settings: " +
                            std::string(std::strerror(errno)));
  if (holding) holding(pattern);
  bool fine = true;
  std::string error;
  {
    // The inner block ends the device's life before its folder is removed below.
    Device scratch(pattern, programs, true);  // removed below: its files need not wait for the disk
    auto started = scratch.install();
    if (started) started = scratch.ensureSettings();
    if (!started) {
      error = "cannot start a scratch device to check the settings: " + printable(started.error());
      fine = false;
    }
    // One device takes the lines in file order, so each value is tried on top of those before it.
    // The first refusal ends the loop, and a failed start skips it altogether.
    for (const Command* c : sets) {
      if (!fine) break;
      if (auto set = scratch.ask(scratch.settings(), {"set", c->text("key"), c->text("value")}); !set) {
        error = c->where() + ": " + printable(set.error());
        fine = false;
      }
    }
    (void)scratch.shutdown();  // a scratch device's apps end as they may: nothing of theirs is kept
  }
  // Reached after failures too, so the folder goes whichever way the check ended. An error in
  // removing it does not change the result.
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (holding) holding({});
  if (fine) return {};
  return base::unexpected(std::move(error));
}

}  // namespace sim
