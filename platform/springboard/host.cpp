// SpringBoard's classes, the substrate loader and the host's boot, lock and unlock.
#include "springboard/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "device/paths.h"
#include "dispatch/dispatch.h"
#include "media/MediaRemote.h"
#include "objc/define.h"
#include "plist/property_list.h"
#include "springboard/SpringBoard.h"
#include "uikit/views.h"

namespace springboard {

using objc::id;

void registerIconClasses();

namespace {

class MediaController : public objc::Object {
 public:
  // What plays now becomes the device's now-playing information.
  void setNowPlayingInfo(const objc::id& info) { media::setNowPlayingInfo(info); }
  objc::id nowPlayingInfo() const { return media::nowPlayingInfo(); }
  static objc::id sharedInstance() {
    static const objc::id shared = objc::class_createInstance(SBMediaController);
    return shared;
  }
};

class DashBoardViewController : public ui::ViewController {
 public:
  void setAuthenticated(bool authenticated) { authenticated_ = authenticated; }
  bool isAuthenticated() const { return authenticated_; }

 private:
  bool authenticated_ = false;
};

class HomeScreenView : public ui::View {};
class WallpaperWindow : public ui::Window {};
class WallpaperView : public ui::View {};

// Whether a filter list's root names `bundle` under Filter/Bundles.
bool namesBundle(const std::optional<plist::Value>& value, std::string_view bundle) {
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

// The sample device's wallpaper: a diagonal gradient at the screen's full resolution.
id sampleWallpaper(CGRect screen) {
  double scale = ui::Screen::main()->scale();
  cg::Bitmap pixels(static_cast<int>(screen.size.width * scale),
                    static_cast<int>(screen.size.height * scale));
  for (int y = 0; y < pixels.height; ++y) {
    uint8_t* row = pixels.row(y);
    for (int x = 0; x < pixels.width; ++x) {
      double t = (double(x) / pixels.width + double(y) / pixels.height) / 2;
      row[4 * x + 0] = static_cast<uint8_t>(30 + 200 * t);
      row[4 * x + 1] = static_cast<uint8_t>(60 + 80 * (1 - t));
      row[4 * x + 2] = static_cast<uint8_t>(160 - 100 * t);
      row[4 * x + 3] = 255;
    }
  }
  auto image = objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels), true), scale);
  id view = msg::initWithImage(msg::alloc(UIImageView), image);
  msg::setFrame(view, screen);
  msg::setAutoresizingMask(view, ui::kFlexibleWidth | ui::kFlexibleHeight);
  return view;
}

// The home screen: a grid of the sample applications' 60-point icons, each with its label's background below
// it.
void addSampleIcons(const id& home, CGRect screen) {
  const int columns = 4;
  const double icon = 60, gapX = (screen.size.width - columns * icon) / (columns + 1), top = 70, pitch = 100;
  double scale = ui::Screen::main()->scale();
  int i = 0;
  for (const App& app : sampleApps()) {
    int r = i / columns, c = i % columns;
    ++i;
    double x = gapX + c * (icon + gapX), y = top + r * pitch;
    id tile = msg::initWithImage(msg::alloc(UIImageView), iconPicture(app, scale));
    msg::setFrame(tile, CGRectMake(x, y, icon, icon));
    msg::addSubview(home, tile);
    id label = msg::initWithFrame(msg::alloc(UIView), CGRectMake(x + 6, y + icon + 6, icon - 12, 12));
    msg::setBackgroundColor(label, msg::colorWithWhite_alpha(UIColor, 1.0, 0.6));
    msg::addSubview(home, label);
  }
}

// The lock screen's own content: the clock and date panel, at the default z position.
id addLockScreenContent(const id& lockView, CGRect screen) {
  id clock = msg::initWithFrame(msg::alloc(UIView), CGRectMake(screen.size.width / 2 - 110, 110, 220, 90));
  msg::setBackgroundColor(clock, msg::colorWithWhite_alpha(UIColor, 1.0, 0.85));
  msg::addSubview(lockView, clock);
  return clock;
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
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().extension() == ".dylib") libraries.push_back(entry.path());
  std::sort(libraries.begin(), libraries.end());
  for (const auto& entry : libraries) {
    // Each file resolved beneath the device root: a library or filter that links out of it is not read.
    std::string name = std::string(kTweakFolder) + entry.filename().string();
    std::filesystem::path library = device::hostPath(name);
    std::filesystem::path filter = device::hostPath(name.substr(0, name.size() - 6) + ".plist");
    if (library.empty() || filter.empty()) continue;
    if (!filterNames(filter, bundleIdentifier)) continue;
    if (!dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      std::fprintf(stderr, "substrate: cannot load %s: %s\n", library.filename().c_str(), dlerror());
      continue;
    }
    loaded.push_back(std::string(kTweakFolder) + entry.filename().string());
  }
  return loaded;
}

void Host::boot(const ClassSet& classes, bool safeMode) {
  registerClasses(classes);
  safeMode_ = safeMode;
  if (!safeMode) tweaks_ = loadTweaks(kBundleIdentifier);
  buildViews();
}

void Host::buildViews() {
  CGRect screen = ui::Screen::main()->bounds();
  mediaController = msg::sharedInstance(SBMediaController);

  wallpaperWindow = msg::initWithFrame(msg::alloc(_SBWallpaperWindow), screen);
  msg::setWindowLevel(wallpaperWindow, -2.0);
  msg::makeKeyAndVisible(wallpaperWindow);
  wallpaperView = msg::initWithFrame(msg::alloc(SBFWallpaperView), screen);
  msg::addSubview(wallpaperView, sampleWallpaper(screen));
  msg::addSubview(wallpaperWindow, wallpaperView);
  msg::layoutIfNeeded(wallpaperWindow);

  homeWindow = msg::initWithFrame(msg::alloc(UIWindow), screen);
  msg::makeKeyAndVisible(homeWindow);
  homeScreenView = msg::initWithFrame(msg::alloc(SBHomeScreenView), screen);
  addSampleIcons(homeScreenView, screen);
  msg::addSubview(homeWindow, homeScreenView);

  lockWindow = msg::initWithFrame(msg::alloc(UIWindow), screen);
  msg::setWindowLevel(lockWindow, 1000.0);
  dashBoard = msg::init(msg::alloc(SBDashBoardViewController));
  showLockScreenView();
}

void Host::showLockScreenView() {
  CGRect screen = ui::Screen::main()->bounds();
  id lockView = msg::view(dashBoard);
  msg::setFrame(lockView, screen);
  lockScreenContent = addLockScreenContent(lockView, screen);
  msg::addSubview(lockWindow, lockView);
}

void Host::reloadLockScreenView() {
  if (!dashBoard) return;
  msg::removeFromSuperview(msg::view(dashBoard));
  msg::setView(dashBoard, nullptr);
  showLockScreenView();
}

void Host::lock() {
  msg::setAuthenticated(dashBoard, false);
  msg::setHidden(lockWindow, false);
  msg::makeKeyAndVisible(lockWindow);
  msg::viewWillAppear(dashBoard, true);
}

void Host::unlock() {
  msg::setAuthenticated(dashBoard, true);
  // The lock screen is dismissed once the unlock has played out, uncovering the home screen, unless the
  // device has locked again in the meantime.
  id controller = dashBoard, window = lockWindow;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 300 * NSEC_PER_SEC / 1000), dispatch_get_main_queue(),
                 [controller, window] {
                   if (msg::isAuthenticated(controller)) msg::setHidden(window, true);
                 });
}

}  // namespace springboard
