// SpringBoard's classes, the substrate loader and the host's boot, lock and unlock.
#include "springboard/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "device/paths.h"
#include "objc/define.h"
#include "plist/property_list.h"
#include "springboard/SpringBoard.h"
#include "uikit/views.h"

namespace springboard {

using objc::id;

namespace {

class MediaController : public objc::Object {
 public:
  void setNowPlayingInfo(const objc::id& info) { info_ = info; }
  objc::id nowPlayingInfo() const { return info_; }
  static objc::id sharedInstance() {
    static const objc::id shared = objc::class_createInstance(SBMediaController);
    return shared;
  }

 private:
  objc::id info_;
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

bool filterNames(const std::filesystem::path& filter, std::string_view bundle) {
  auto value = plist::readFile(filter);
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

}  // namespace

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
}

std::vector<std::string> loadTweaks(std::string_view bundleIdentifier) {
  std::vector<std::string> loaded;
  std::filesystem::path folder = device::hostPath(kTweakFolder);
  std::error_code error;
  std::vector<std::filesystem::path> libraries;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().extension() == ".dylib") libraries.push_back(entry.path());
  std::sort(libraries.begin(), libraries.end());
  for (const auto& library : libraries) {
    std::filesystem::path filter = library;
    filter.replace_extension(".plist");
    if (!filterNames(filter, bundleIdentifier)) continue;
    if (!dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      std::fprintf(stderr, "substrate: cannot load %s: %s\n", library.filename().c_str(), dlerror());
      continue;
    }
    loaded.push_back(std::string(kTweakFolder) + library.filename().string());
  }
  return loaded;
}

void Host::boot(const ClassSet& classes) {
  registerClasses(classes);
  tweaks_ = loadTweaks(kBundleIdentifier);
  buildViews();
}

void Host::buildViews() {
  CGRect screen = ui::Screen::main()->bounds();
  mediaController = msg::sharedInstance(SBMediaController);

  wallpaperWindow = msg::initWithFrame(msg::alloc(_SBWallpaperWindow), screen);
  msg::setWindowLevel(wallpaperWindow, -2.0);
  msg::makeKeyAndVisible(wallpaperWindow);
  wallpaperView = msg::initWithFrame(msg::alloc(SBFWallpaperView), screen);
  msg::addSubview(wallpaperWindow, wallpaperView);
  msg::layoutIfNeeded(wallpaperWindow);

  homeWindow = msg::initWithFrame(msg::alloc(UIWindow), screen);
  msg::makeKeyAndVisible(homeWindow);
  homeScreenView = msg::initWithFrame(msg::alloc(SBHomeScreenView), screen);
  msg::addSubview(homeWindow, homeScreenView);

  lockWindow = msg::initWithFrame(msg::alloc(UIWindow), screen);
  msg::setWindowLevel(lockWindow, 1000.0);
  dashBoard = msg::init(msg::alloc(SBDashBoardViewController));
  id lockView = msg::view(dashBoard);
  msg::setFrame(lockView, screen);
  msg::addSubview(lockWindow, lockView);
}

void Host::lock() {
  msg::setAuthenticated(dashBoard, false);
  msg::setHidden(lockWindow, false);
  msg::makeKeyAndVisible(lockWindow);
  msg::viewWillAppear(dashBoard, true);
}

void Host::unlock() {
  msg::setAuthenticated(dashBoard, true);
}

}  // namespace springboard
