// The SpringBoard process of the simulated device: boots the SpringBoard host (which loads the tweak) and
// answers the simulator's requests on its control channel, on the main queue.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <type_traits>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <vector>

#include "cg/codec.h"
#include "channel.h"
#include "device/files.h"
#include "device/paths.h"
#include "device/processes.h"
#include "dispatch/device_clock.h"
#include "dispatch/dispatch.h"
#include "finger.h"
#include "foundation/objects.h"
#include "json.h"
#include "media/MediaRemote.h"
#include "screen.h"
#include "springboard/SpringBoard.h"
#include "springboard/host.h"
#include "texts.h"
#include "tree.h"
#include "uikit/animation.h"
#include "uikit/shown_labels.h"
#include "uikit/views.h"
#include "values.h"
#include "vitreo/exports.h"

namespace {

using objc::id;
using sim::colourText;
using sim::Json;
using sim::rect;
using sim::shortest;

springboard::Host host;

Json imageSize(const id& image) {
  auto picture = objc::cast<ui::Image>(image);
  if (!picture) return nullptr;
  return Json::Array{picture->size().width, picture->size().height, picture->scale()};
}

// The loaded tweak's handle, looked up once it is there (each lookup takes a reference that is never given
// back; the library stays loaded for the life of the process anyway).
void* tweakLibrary() {
  static void* library = nullptr;
  for (const auto& path : host.loadedTweaks())
    if (!library && path.ends_with("/Vitreo.dylib"))
      library = dlopen(device::hostPath(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  return library;
}

template <class T>
T* tweakSymbol(vitreo::ExportedSymbol<T> symbol) {
  return vitreo::exported(tweakLibrary(), symbol);
}

Json settingsState() {
  auto* s = tweakSymbol(vitreo::symbol::TweakSettings);
  if (!s) return nullptr;
  Json out = Json::Object{};
  vitreo::setting::forEach([&](const auto& setting) {
    if (!setting.field) return;
    const auto& value = s->*setting.field;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, float>)
      out.set(setting.fieldName, shortest(value));
    else
      out.set(setting.fieldName, value);
  });
  return out;
}

// A property the tweak adds to the controller; nil when the tweak is not loaded (safe mode).
template <class M>
id property(const id& controller, const M& message) {
  return msg::respondsToSelector(controller, message.sel()) ? message(controller) : id();
}

Json lockScreenState() {
  Json out = Json::Object{};
  id controller = host.dashBoard;
  bool loaded = msg::isViewLoaded(controller);
  out.set("loaded", loaded);
  Json::Array views;
  std::vector<id> shown;
  if (loaded) {
    id blur = property(controller, msg::blur), box = property(controller, msg::myBox),
       home = property(controller, msg::myImageView),
       wallpaper = property(controller, msg::snapshotImageView);
    for (ui::View* v : objc::cast<ui::View>(msg::view(controller))->subviews()) {
      id view(v);
      if (view == host.lockScreenContent) continue;  // SpringBoard's own
      const char* role = view == blur        ? "overlay"
                         : view == box       ? "music"
                         : view == home      ? "home"
                         : view == wallpaper ? "wallpaper"
                                             : "other";
      Json entry = Json::Object{};
      entry.set("role", role);
      entry.set("z", v->layer()->zPosition());
      entry.set("frame", rect(v->frame()));
      entry.set("alpha", shortest(v->alpha()));
      entry.set("background", colourText(v->backgroundColor()));
      auto imageView = objc::cast<ui::ImageView>(view);
      entry.set("image", imageView ? imageSize(imageView->image()) : Json());
      Json effect;
      for (ui::View* sub : v->subviews())
        if (auto* effectView = dynamic_cast<ui::VisualEffectView*>(sub)) {
          effect = Json::Object{};
          effect.set("style", effectView->effect() ? static_cast<int>(effectView->effect()->style()) : -1);
          effect.set("frame", rect(effectView->frame()));
          effect.set("autoresizing", static_cast<unsigned long>(effectView->autoresizingMask()));
          break;
        }
      entry.set("blur", effect);
      views.push_back(std::move(entry));
      shown.push_back(view);
    }
  }
  out.set("views", views);
  Json properties = Json::Object{};
  auto indexOf = [&](const id& view) -> Json {
    if (!view) return nullptr;
    for (size_t i = 0; i < shown.size(); ++i)
      if (shown[i] == view) return static_cast<unsigned long>(i);
    return -1;
  };
  properties.set("blur", indexOf(property(controller, msg::blur)));
  properties.set("myImageView", indexOf(property(controller, msg::myImageView)));
  properties.set("snapshotImageView", indexOf(property(controller, msg::snapshotImageView)));
  properties.set("myBox", indexOf(property(controller, msg::myBox)));
  out.set("properties", properties);
  out.set("musicObservers", static_cast<unsigned long>(fnd::observerCount(kMusicNotification, controller)));
  return out;
}

Json globalsState() {
  Json out = Json::Object{};
  id* image = tweakSymbol(vitreo::symbol::image);
  id* mainWindowRef = tweakSymbol(vitreo::symbol::mainWindowRef);
  id* test = tweakSymbol(vitreo::symbol::test);
  out.set("image", image ? imageSize(*image) : Json());
  out.set("mainWindowRef", mainWindowRef && *mainWindowRef);
  out.set("test", test && *test);
  return out;
}

// SpringBoard's part of the simulator's dump, under the keys the dump shows it by; and where its lock screen
// is, for the simulator to lay the app in front's part beneath it.
Json state() {
  Json dump = Json::Object{};
  dump.set("settings", settingsState());
  dump.set("lockscreen", lockScreenState());
  dump.set("globals", globalsState());
  dump.set("safeMode", host.inSafeMode());
  dump.set("locked", host.isLocked());
  dump.set("torch", host.torchOn());
  dump.set("clock", dispatch::device_clock::isoText(dispatch::device_clock::now()));
  dump.set("texts", sim::screenTexts(*ui::Screen::main()));
  dump.set("tree", sim::viewTree(*ui::Screen::main()));
  // While the lock screen is moved off its place over an app in front, that app shows below its bottom edge.
  Json lockScreen = Json::Object{};
  lockScreen.set("shown", host.lockScreenShown());
  lockScreen.set("moved", host.lockScreenMoved());
  lockScreen.set("bottom", host.lockScreenBottom());
  Json out = Json::Object{};
  out.set("dump", std::move(dump));
  out.set("lockScreen", std::move(lockScreen));
  return out;
}

// The now-playing information for an artwork file, or nothing when `path` is empty. The file is read when the
// line runs, so it may have changed since the scenario was checked: only a regular file no larger than the
// decoder takes is read (a FIFO swapped in is refused without waiting, a sparse giant is not read).
std::optional<id> nowPlaying(const std::string& path) {
  if (path.empty()) return id();
  auto bytes = device::readFileBounded(path, cg::codec::DecodeLimits{}.maxBytes);
  if (!bytes) return std::nullopt;
  auto info = objc::make<fnd::MutableDictionary>();
  info->entries()[CFBridgingToObject(kMRMediaRemoteNowPlayingInfoArtworkData)] = fnd::data(std::move(*bytes));
  info->entries()[CFBridgingToObject(kMRMediaRemoteNowPlayingInfoTitle)] = fnd::string("Sample track");
  return id(info);
}

std::map<std::string, sim::Handler> handlers() {
  std::map<std::string, sim::Handler> h;
  auto simple = [](std::function<void()> action) {
    return [action](const Json::Array&, sim::Reply reply) {
      action();
      dispatch::main::drain();
      reply(sim::okReply());
    };
  };
  h["lock"] = simple([] { host.lock(); });
  h["unlock"] = simple([] { host.unlock(); });
  // Whether the lock screen shows (locked, or sliding away: the app behind it waits for it), and whether it
  // is moved off its place, uncovering what lies beneath.
  h["lock-screen"] = [](const Json::Array&, sim::Reply reply) {
    Json out = Json::Object{};
    out.set("shown", host.lockScreenShown());
    out.set("moved", host.lockScreenMoved());
    out.set("bottom", host.lockScreenBottom());
    out.set("locked", host.isLocked());
    reply(sim::okReply(out));
  };
  h["appear"] = simple([] { msg::viewWillAppear(host.dashBoard, true); });
  h["reload-view"] = simple([] { host.reloadLockScreenView(); });
  h["cut-animations"] = simple([] { ui::animation::cutAll(); });
  h["auth"] = [](const Json::Array& args, sim::Reply reply) {
    const bool* value = args.size() == 1 ? sim::truthAt(args, 0) : nullptr;
    if (!value) return reply(sim::errorReply("auth takes true or false"));
    msg::setAuthenticated(host.dashBoard, *value);
    dispatch::main::drain();
    reply(sim::okReply());
  };
  h["nowplaying"] = [](const Json::Array& args, sim::Reply reply) {
    const std::string* file = sim::textAt(args, 0);
    const bool* inBackground = sim::truthAt(args, 1);
    const std::string path = file ? *file : "";
    const bool background = inBackground && *inBackground;
    auto read = nowPlaying(path);
    if (!read)
      return reply(
          sim::errorReply("cannot read artwork file \"" + path + "\" (a regular file of at most 64 MB)"));
    id info = *read;
    if (background) {
      std::thread([info] { msg::setNowPlayingInfo(host.mediaController, info); }).join();
    } else {
      msg::setNowPlayingInfo(host.mediaController, info);
    }
    dispatch::main::drain();
    reply(sim::okReply());
  };
  h["render"] = sim::renderHandler();
  // The finger. A tap on the Settings icon opens Settings (the device's one app); one on another icon, or on
  // the lock screen's camera button, says that it does not open here.
  sim::addFingerHandlers(h, nullptr, [](Json& out) -> base::Status {
    std::string launch = host.takeLaunch();
    out.set("opens", nullptr);
    if (launch.empty()) return {};
    if (launch == springboard::Host::kCameraButton)
      return base::unexpected("the camera does not open on this device: Settings is its one app");
    for (const auto& app : springboard::sampleApps()) {
      if (app.bundleIdentifier != launch) continue;
      if (launch != "com.apple.Preferences")
        return base::unexpected(app.name + " does not run on this device: Settings is its one app");
      out.set("opens", "settings");
      return {};
    }
    return {};
  });
  // Whether the Settings icon can be tapped now.
  h["open"] = [](const Json::Array& args, sim::Reply reply) {
    const std::string* app = args.size() == 1 ? sim::textAt(args, 0) : nullptr;
    if (!app || *app != "settings") return reply(sim::errorReply("open takes settings"));
    if (host.isLocked()) return reply(sim::errorReply("the device is locked: unlock it to open Settings"));
    reply(sim::okReply());
  };
  sim::addClockHandlers(
      h, [] {},
      [] {
        host.clockChanged();
        dispatch::main::drain();
      });
  h["dump"] = [](const Json::Array&, sim::Reply reply) { reply(sim::okReply(state())); };
  h["icon"] = [](const Json::Array& args, sim::Reply reply) {
    id manager = msg::new_(objc::objc_getClass("NTFManager"));
    const std::string* bundle = sim::textAt(args, 0);
    id icon = msg::getIcon(manager, bundle ? fnd::string(*bundle) : id());
    Json size = imageSize(icon);
    if (auto picture = objc::cast<ui::Image>(icon); picture && !picture->pixels())
      size = Json::Array{0, 0, 1};
    Json out = Json::Object{};
    out.set("icon", size.isNull() ? Json(Json::Array{0, 0, 1}) : size);
    reply(sim::okReply(out));
  };
  h["colour"] = [](const Json::Array& args, sim::Reply reply) {
    const std::string* identifier = sim::textAt(args, 0);
    const double* mode = args.size() == 2 ? sim::numberAt(args, 1) : nullptr;
    if (!identifier || !mode || *mode != std::floor(*mode) || std::abs(*mode) > 9.2e18)
      return reply(sim::errorReply("colour takes a bundle identifier and a mode"));
    id manager = msg::new_(objc::objc_getClass("NTFManager"));
    id bundle = fnd::string(*identifier);
    id picture = msg::getIcon(manager, bundle);
    auto answered = std::make_shared<bool>(false);
    auto answer = [reply, answered](bool called, const id& colour) {
      if (*answered) return;
      *answered = true;
      Json out = Json::Object{};
      out.set("called", called);
      out.set("colour", colourText(colour));
      reply(sim::okReply(out));
    };
    msg::getDynamicColorForBundleIdentifier_withIconImage_mode_completion(
        manager, bundle, picture, static_cast<int64_t>(*mode), [answer](id colour) { answer(true, colour); });
    // A completion that never comes: once the global queue is idle, whatever it queued has run before this.
    std::thread([answer] {
      dispatch::global::waitIdle();
      dispatch_async(dispatch_get_main_queue(), [answer] { answer(false, nullptr); });
    }).detach();
  };
  return h;
}

// Ending "backboardd" sends SIGTERM, which ends SpringBoard as its default action does; first its end of the
// control channel is closed, so that the device, which waits for that, starts the next SpringBoard while the
// kernel is still taking this one's memory back. (Both calls are safe in a signal handler.)
void endOnTerminate(int) {
  ::shutdown(sim::kControlDescriptor, SHUT_RDWR);
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);  // delivered as the handler returns
}

}  // namespace

int main() {
  struct sigaction terminate {};
  terminate.sa_handler = endOnTerminate;
  sigemptyset(&terminate.sa_mask);
  ::sigaction(SIGTERM, &terminate, nullptr);
  // SpringBoard's own start is timed from here: what ran before (the dynamic loader mapping and relocating
  // the libraries, the C++ runtime setting itself up) is the host's. The ready reply says it, in
  // milliseconds, for the start's benchmark.
  const auto entered = std::chrono::steady_clock::now();
  return sim::answerRequests(handlers(), [entered] {
    // Entered as backboardd too: SpringBoard cannot outlive the graphics server, so ending it ends this
    // process.
    if (!device::registerProcess("SpringBoard", ::getpid()) ||
        !device::registerProcess("backboardd", ::getpid()))
      return sim::errorReply("cannot enter SpringBoard in the device's process table");
    // The device restarts a SpringBoard that crashed in safe mode: without tweaks.
    const char* safe = std::getenv("VITREO_SAFE_MODE");
    host.boot({}, safe && std::string(safe) == "1");
    dispatch::main::drain();
    Json ready = Json::Object{};
    ready.set("ready", true);
    ready.set("pid", static_cast<long>(::getpid()));
    ready.set("startMs",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - entered).count());
    return sim::okReply(ready);
  });
}
