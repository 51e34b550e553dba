// SpringBoard's classes, the substrate loader and the host's boot, lock and unlock.
#include "springboard/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "device/paths.h"
#include "dispatch/device_clock.h"
#include "dispatch/dispatch.h"
#include "media/MediaRemote.h"
#include "objc/define.h"
#include "plist/property_list.h"
#include "screens.h"
#include "springboard/SpringBoard.h"
#include "uikit/animation.h"
#include "uikit/touch.h"
#include "uikit/views.h"

namespace springboard {

using objc::id;

// Defined in icons.cpp. It is declared outside the unnamed namespace, since inside it this would
// name a different function, local to this file.
void registerIconClasses();

namespace {

class MediaController : public objc::Object {
 public:
  // What plays now becomes the device's now-playing information.
  void setNowPlayingInfo(const objc::id& info) { media::setNowPlayingInfo(info); }
  objc::id nowPlayingInfo() const { return media::nowPlayingInfo(); }
  static objc::id sharedInstance() {
    // Made on the first call, so SBMediaController must be registered before anyone asks for the
    // shared instance.
    static const objc::id shared = objc::class_createInstance(SBMediaController);
    return shared;
  }
};

class DashBoardViewController : public ui::ViewController {
 public:
  void setAuthenticated(bool authenticated) { authenticated_ = authenticated; }
  bool isAuthenticated() const { return authenticated_; }

 private:
  // `Host` sets this in `lock`, `unlock` and `releaseLockScreen`, and reads it back to tell a
  // locked screen from one that is only sliding away.
  bool authenticated_ = false;
};

// These three add nothing to their bases; they give the Objective-C classes registered below a C++
// type of their own.
class HomeScreenView : public ui::View {};
class WallpaperWindow : public ui::Window {};
class WallpaperView : public ui::View {};

// Whether a filter list's root names `bundle` under Filter/Bundles.
bool namesBundle(const std::optional<plist::Value>& value, std::string_view bundle) {
  // Each step gives null when a key is missing or holds another type, so a malformed filter names
  // no bundle. Items that are not strings are passed over, and a name must match exactly.
  if (!value) return false;
  auto* root = value->get<plist::Dictionary>();
  const plist::Value* f = root ? plist::find(*root, "Filter") : nullptr;
  auto* fd = f ? f->get<plist::Dictionary>() : nullptr;
  const plist::Value* bundles = fd ? plist::find(*fd, "Bundles") : nullptr;
  auto* list = bundles ? bundles->get<plist::Array>() : nullptr;
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const plist::Value& v) {
    auto* s = v.get<std::string>();
    return s && *s == bundle;
  });
}

// The sample device's wallpaper at the screen's full resolution.
id sampleWallpaper(std::shared_ptr<const cg::Bitmap> pixels, CGRect screen) {
  // Giving the image the screen's scale maps its pixels one to one: at scale 3, 1125 pixels count
  // as 375 points.
  double scale = ui::Screen::main()->scale();
  auto image = objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels), true), scale);
  id view = msg::initWithImage(msg::alloc(UIImageView), image);
  msg::setFrame(view, screen);
  msg::setAutoresizingMask(view, ui::kFlexibleWidth | ui::kFlexibleHeight);
  return view;
}

// Nanoseconds on the main queue's clock.
int64_t nowNs() {
  // Rounded and not cut, because seconds held in a double may come out just under the whole
  // nanosecond when multiplied.
  return std::llround(dispatch::main::now() * 1e9);
}

void runAt(int64_t dueNs, std::function<void()> block) {
  // A time already past becomes a wait of 0: the block still goes through the queue and is not
  // called from here.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, std::max<int64_t>(0, dueNs - nowNs())),
                 dispatch_get_main_queue(), std::move(block));
}

}  // namespace

// The labels that show the device's clock, kept up to date by a timer at each turn of the minute. A newer
// setting of the clock starts a new timer in place of the old one. A long wait fires it once, not once a
// minute (dispatch::main::repeatEvery).
struct Host::Clock {
  ClockFaces faces;
  dispatch::main::TimerId timer = 0;
  // The timer's block holds the clock only weakly, so this destructor does run and takes the timer
  // with it.
  ~Clock() { dispatch::main::cancelTimer(timer); }
};

// The lock screen's slide, off the screen or back into place, moved at 60 frames a second on the main
// queue's clock.
struct Host::Dismissal {
  // Weak, so that a slide under way does not keep the window or its controller alive. The pending
  // frame's block, in turn, shares ownership of the Dismissal, which outlives `Host::dismissal_`
  // being reset.
  objc::Weak<objc::Object> window, controller;
  int64_t startNs;
  double from, to, duration;
  std::function<void()> done;  // once it has run to its end
  // True once the slide has ended or been replaced. A frame already queued cannot be called back,
  // so it checks this and returns.
  bool stopped = false;
};

namespace {

void showTimeEachMinute(const std::shared_ptr<Host::Clock>& clock) {
  // The old timer goes first, even when there are no faces left, so at most one timer runs for a
  // clock.
  dispatch::main::cancelTimer(clock->timer);
  if (clock->faces.empty()) return;
  clock->faces.show(dispatch::device_clock::now());
  // Rounded up: firing a fraction of a nanosecond before the turn of the minute would show the old
  // minute for another 60 seconds.
  auto next = static_cast<int64_t>(std::ceil(dispatch::device_clock::untilNextMinute() * 1e9));
  std::weak_ptr<Host::Clock> faces = clock;
  clock->timer = dispatch::main::repeatEvery(uint64_t(nowNs() + next), 60 * NSEC_PER_SEC, [faces](uint64_t) {
    if (auto clock = faces.lock()) clock->faces.show(dispatch::device_clock::now());
  });
}

constexpr int kFramesPerSecond = ui::touches::kFramesPerSecond;

void slide(const std::shared_ptr<Host::Dismissal>& d, int frame) {
  id window = d->window.lock();
  if (d->stopped || !window) return;
  // The share of the slide that is done: frame 15 of a slide of 0.5 s is 15 / 60 / 0.5 = 0.5. A
  // duration of 0 ends it on the first frame.
  double t = d->duration > 0 ? frame / double(kFramesPerSecond) / d->duration : 1;
  CGRect f = msg::frame(window);
  if (t >= 1) {
    // Set before `done` runs, since `dragLockScreen` and `releaseLockScreen` take a dismissal that
    // is not stopped for a slide still moving.
    d->stopped = true;
    // The window ends at 0 whichever way it went. It is hidden only after a slide away with the
    // controller still authenticated; a spring back leaves it showing.
    f.origin.y = 0;
    msg::setFrame(window, f);
    // Off the screen it is hidden, and back in its place when shown again.
    if (d->to != 0 && msg::isAuthenticated(d->controller.lock())) msg::setHidden(window, true);
    if (d->done) d->done();
    return;
  }
  f.origin.y = d->from + (d->to - d->from) * ui::animation::easeOut(t);
  msg::setFrame(window, f);
  // Frame times are whole nanoseconds rounded down, so a wait of 0.1 s lands on frame 6 exactly.
  runAt(d->startNs + (frame + 1) * int64_t(NSEC_PER_SEC) / kFramesPerSecond,
        [d, frame] { slide(d, frame + 1); });
}

}  // namespace

bool filterNames(const std::filesystem::path& hostPath, std::string_view bundle) {
  return namesBundle(plist::readFile(hostPath), bundle);
}

bool filterListNames(std::span<const uint8_t> bytes, std::string_view bundle) {
  return namesBundle(plist::parse(bytes), bundle);
}

void registerClasses(const ClassSet& classes) {
  using objc::ClassBuilder;
  objc::Class root = objc::NSObjectClass();
  // Each flag registers its class by itself, except `iconController`, which brings the four icon
  // classes that work together.
  if (classes.mediaController)
    ClassBuilder<MediaController>("SBMediaController", root)
        .classMethod<&MediaController::sharedInstance>(msg::sharedInstance)
        .method<&MediaController::setNowPlayingInfo>(msg::setNowPlayingInfo)
        .method<&MediaController::nowPlayingInfo>(msg::nowPlayingInfo);
  if (classes.dashBoardViewController)
    ClassBuilder<DashBoardViewController>("SBDashBoardViewController", UIViewController)
        .method<&DashBoardViewController::setAuthenticated>(msg::setAuthenticated)
        .method<&DashBoardViewController::isAuthenticated>(msg::isAuthenticated);
  if (classes.homeScreenView) ClassBuilder<HomeScreenView>("SBHomeScreenView", UIView);
  if (classes.wallpaperWindow) ClassBuilder<WallpaperWindow>("_SBWallpaperWindow", UIWindow);
  if (classes.wallpaperView) ClassBuilder<WallpaperView>("SBFWallpaperView", UIView);
  if (classes.iconController) registerIconClasses();
}

std::vector<std::string> loadTweaks(std::string_view bundleIdentifier) {
  std::vector<std::string> loaded;
  std::filesystem::path folder = device::hostPath(kTweakFolder);
  std::error_code error;
  std::vector<std::filesystem::path> libraries;
  // With an error code, a folder that cannot be opened gives an empty loop in place of an
  // exception, and no tweaks load.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().extension() == ".dylib") libraries.push_back(entry.path());
  // Directory order is unspecified; sorting makes the libraries load in the same order at each
  // boot.
  std::sort(libraries.begin(), libraries.end());
  for (const auto& entry : libraries) {
    // Each file resolved beneath the device root: a library or filter that links out of it is not read.
    std::string name = std::string(kTweakFolder) + entry.filename().string();
    std::filesystem::path library = device::hostPath(name);
    // The six characters of ".dylib" are replaced, so "Foo.dylib" is paired with "Foo.plist" in
    // the same folder. A library without a readable filter is skipped.
    std::filesystem::path filter = device::hostPath(name.substr(0, name.size() - 6) + ".plist");
    if (library.empty() || filter.empty()) continue;
    if (!filterNames(filter, bundleIdentifier)) continue;
    // RTLD_NOW resolves the symbols here, so a missing one is reported now and not in the middle
    // of a later call. The handle is not kept, as the library stays loaded; a failure does not
    // stop those after it.
    if (!dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      std::fprintf(stderr, "substrate: cannot load %s: %s\n", library.filename().c_str(), dlerror());
      continue;
    }
    loaded.push_back(std::string(kTweakFolder) + entry.filename().string());
  }
  return loaded;
}

void Host::boot(const ClassSet& classes, bool safeMode) {
  // The order matters: classes exist before the tweaks load, so their load-time initialisers can
  // find them, and the views are built last, so that they are made with the tweaks already in
  // place.
  registerClasses(classes);
  registerScreenClasses();
  safeMode_ = safeMode;
  if (!safeMode) tweaks_ = loadTweaks(kBundleIdentifier);
  buildViews();
}

void Host::buildViews() {
  CGRect screen = ui::Screen::main()->bounds();
  mediaController = msg::sharedInstance(SBMediaController);

  wallpaperWindow = msg::initWithFrame(msg::alloc(_SBWallpaperWindow), screen);
  // Window levels set the stacking: wallpaper at -2, home screen at the default, lock screen at
  // 1000 and status bar at 1010, above them all.
  msg::setWindowLevel(wallpaperWindow, -2.0);
  msg::makeKeyAndVisible(wallpaperWindow);
  auto wallpaper = wallpaperPicture(screen, ui::Screen::main()->scale());
  wallpaperView = msg::initWithFrame(msg::alloc(SBFWallpaperView), screen);
  msg::addSubview(wallpaperView, sampleWallpaper(wallpaper, screen));
  msg::addSubview(wallpaperWindow, wallpaperView);
  msg::layoutIfNeeded(wallpaperWindow);

  homeWindow = msg::initWithFrame(msg::alloc(UIWindow), screen);
  msg::makeKeyAndVisible(homeWindow);
  // Must exist before the status bar and the lock screen are made, since both are given its
  // `faces`.
  clock_ = std::make_shared<Clock>();
  homeScreenView = msg::initWithFrame(msg::alloc(SBHomeScreenView), screen);
  // The bitmap is still there to be read: `sampleWallpaper` took its own copy of the shared
  // pointer. A tap on an icon only records the bundle identifier in `launch_`.
  addHomeScreenContent(homeScreenView, screen, *wallpaper,
                       [this](const App& app) { launch_ = app.bundleIdentifier; });
  msg::addSubview(homeWindow, homeScreenView);

  lockWindow = msg::initWithFrame(msg::alloc(UIWindow), screen);
  msg::setWindowLevel(lockWindow, 1000.0);
  msg::setHidden(lockWindow, true);  // shown when the device locks
  statusBarWindow = msg::initWithFrame(msg::alloc(UIWindow), CGRectMake(0, 0, screen.size.width, 44));
  msg::setWindowLevel(statusBarWindow, 1010.0);
  // This window lies in front of the others, so it would otherwise take the touches in the top 44
  // points of the screen.
  msg::setUserInteractionEnabled(statusBarWindow, false);
  msg::addSubview(statusBarWindow, makeStatusBar(screen, clock_->faces));
  msg::makeKeyAndVisible(statusBarWindow);

  dashBoard = msg::init(msg::alloc(SBDashBoardViewController));
  showLockScreenView();
}

void Host::showLockScreenView() {
  CGRect screen = ui::Screen::main()->bounds();
  // The controller makes its view when asked for one it does not have, which is how
  // `reloadLockScreenView` gets a new view after setting it to null.
  id lockView = msg::view(dashBoard);
  msg::setFrame(lockView, screen);
  LockScreenActions actions;
  actions.drag = [this](double translation) { dragLockScreen(translation); };
  actions.release = [this](double velocity) { releaseLockScreen(velocity); };
  actions.flashlight = [this] {
    torch_ = !torch_;
    showTorch(flashlight_, torch_);
  };
  actions.camera = [this] { launch_ = kCameraButton; };
  LockScreenContent content = makeLockScreenContent(screen, clock_->faces, std::move(actions));
  lockScreenContent = content.view;
  padlock_ = content.padlock;
  flashlight_ = content.flashlight;
  // The torch's state lives in the host, so a rebuilt lock screen shows its new button as the old
  // one was.
  showTorch(flashlight_, torch_);
  msg::setHidden(padlock_, msg::isAuthenticated(dashBoard));
  msg::addSubview(lockView, lockScreenContent);
  msg::addSubview(lockWindow, lockView);
  // Sets the new content's time at once and starts the timer afresh.
  clockChanged();
}

void Host::clockChanged() {
  if (!clock_) return;
  showTimeEachMinute(clock_);
}

bool Host::isLocked() const {
  // During the slide after an unlock the window still shows but this is already false;
  // `lockScreenShown` is the test for visibility alone.
  return lockWindow && !msg::isHidden(lockWindow) && !msg::isAuthenticated(dashBoard);
}

void Host::stopDismissal() {
  // Resetting the pointer alone would not do, as the queued frame holds the slide too. A slide
  // stopped here never calls its `done`.
  if (dismissal_) dismissal_->stopped = true;
  dismissal_.reset();
  CGRect f = msg::frame(lockWindow);
  f.origin.y = 0;
  msg::setFrame(lockWindow, f);
}

void Host::reloadLockScreenView() {
  if (!dashBoard) return;
  msg::removeFromSuperview(msg::view(dashBoard));
  msg::setView(dashBoard, nullptr);
  showLockScreenView();
}

bool Host::lockScreenShown() const {
  return lockWindow && !msg::isHidden(lockWindow);
}

bool Host::lockScreenMoved() const {
  return lockScreenShown() && msg::frame(lockWindow).origin.y != 0;
}

double Host::lockScreenBottom() const {
  if (!lockScreenShown()) return 0;
  CGRect f = msg::frame(lockWindow);
  // With a height of 812 and the window dragged 200 up, the bottom edge is at 612.
  return f.origin.y + f.size.height;
}

void Host::slideLockScreen(double to, double duration) {
  if (dismissal_) dismissal_->stopped = true;
  auto d = std::make_shared<Dismissal>();
  d->window = objc::Weak<objc::Object>(lockWindow);
  d->controller = objc::Weak<objc::Object>(dashBoard);
  d->startNs = nowNs();
  // Starts from wherever the window is now, so replacing a running slide causes no jump.
  d->from = msg::frame(lockWindow).origin.y;
  d->to = to;
  d->duration = duration;
  // Stored before the first frame, which runs inside this call. With a duration above 0 that frame
  // cannot be the last, so a caller may still set `done` afterwards.
  dismissal_ = d;
  slide(d, 0);
}

void Host::dragLockScreen(double translation) {
  if (!isLocked() || (dismissal_ && !dismissal_->stopped)) return;
  // Up only: held down, the lock screen stays in its place.
  CGRect f = msg::frame(lockWindow);
  f.origin.y = std::min(0.0, translation);
  msg::setFrame(lockWindow, f);
  // The home screen is uncovered only while the lock screen is off its place.
  msg::setHidden(homeWindow, f.origin.y == 0);
}

void Host::releaseLockScreen(double velocity) {
  if (!isLocked() || (dismissal_ && !dismissal_->stopped)) return;
  double height = msg::frame(lockWindow).size.height, y = msg::frame(lockWindow).origin.y;
  if (y == 0 && velocity > -kFlick) return;  // not moved: a tap
  // Springs back when dragged less than a third of the height and not flicked upwards (up is
  // negative). With a height of 812, 200 points returns and 300 goes on to unlock.
  if (-y < height / 3 && velocity > -kFlick) {
    slideLockScreen(0, kSpringBack);
    // Back in place, the lock screen hides the home screen again.
    dismissal_->done = [this] {
      if (isLocked()) msg::setHidden(homeWindow, true);
    };
    return;
  }
  // As with `unlock`: authentication true, then the slide, from where the finger left it, as fast as it went
  // (the ease-out starts at 1.72 times its mean speed).
  msg::setAuthenticated(dashBoard, true);
  msg::setHidden(padlock_, true);
  msg::setHidden(homeWindow, false);
  // The distance left. With a height of 812 and y at -406 it is 406: at most half of `kDismissal`,
  // and at a velocity of -3000 no more than 1.72 * 406 / 3000 = 0.23 s. The floor of three frames
  // keeps a very fast flick visible.
  double left = height + y;
  double duration = std::min(kDismissal * left / height, velocity < 0 ? 1.72 * left / -velocity : kDismissal);
  slideLockScreen(-height, std::max(duration, 3.0 / kFramesPerSecond));
}

void Host::lock() {
  // First, so that an earlier slide cannot hide the window again once it is shown, and so that the
  // window is back at 0.
  stopDismissal();
  msg::setHidden(homeWindow, true);
  msg::setAuthenticated(dashBoard, false);
  msg::setHidden(padlock_, false);
  msg::setHidden(lockWindow, false);
  msg::makeKeyAndVisible(lockWindow);
  // Sent by hand because the controller's view was put into the window as a plain subview.
  msg::viewWillAppear(dashBoard, true);
}

void Host::unlock() {
  // Set before the slide, whose last frame hides the window only if the controller is
  // authenticated.
  msg::setAuthenticated(dashBoard, true);
  msg::setHidden(padlock_, true);
  msg::setHidden(homeWindow, false);
  // Only a lock screen that shows, in its place, slides away.
  if (!lockScreenShown() || (dismissal_ && !dismissal_->stopped && dismissal_->to != 0)) return;
  slideLockScreen(-msg::frame(lockWindow).size.height, kDismissal);
}

}  // namespace springboard
