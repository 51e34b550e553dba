// The SpringBoard app: its classes, the substrate loader and the choreography of boot, lock and unlock.
//
// Boot registers SpringBoard's classes, then lets the substrate loader load every library of the device's
// "/Library/MobileSubstrate/DynamicLibraries/" whose filter names SpringBoard's bundle, and only then builds
// the windows and views: the wallpaper window and its view (laid out), the home-screen window with the
// home-screen view, the lock-screen window with the lock-screen controller, whose view loads once, and over
// them all the status bar's window, drawn once whatever shows beneath it. Everything runs on the app's main
// thread.
//
// Touches (uikit/touch.h): a finger that drags the lock screen up moves it with the finger; let go past a
// third of the screen's height or faster up than kFlick, the device unlocks as with `unlock` (authentication
// true) and the lock screen slides away from where it is at the finger's speed (at most kDismissal for the
// whole height); otherwise it springs back over kSpringBack. The flashlight button turns the torch on and
// off; the camera button and the icons ask for their application (`takeLaunch`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objc/object.h"

namespace springboard {

inline constexpr std::string_view kBundleIdentifier = "com.apple.springboard";
inline constexpr std::string_view kTweakFolder = "/Library/MobileSubstrate/DynamicLibraries/";

// Which of SpringBoard's classes exist; a test may leave some out, as an older or newer SpringBoard would.
struct ClassSet {
  bool mediaController = true;
  bool dashBoardViewController = true;
  bool homeScreenView = true;
  bool wallpaperWindow = true;
  bool wallpaperView = true;
  bool iconController = true;
};

// The applications of the sample device: their home-screen icons, in order, each a plain colour with a
// lighter inner square and rounded corners, and the names shown under them. "com.apple.Preferences"
// (Settings) is among them.
struct App {
  std::string bundleIdentifier;
  double red, green, blue;
  std::string name;
};
const std::vector<App>& sampleApps();
// An application's icon picture in points (60 × 60) at `scale`.
objc::id iconPicture(const App& app, double scale);

void registerClasses(const ClassSet& classes = {});

// Loads, in name order, each "NAME.dylib" of the tweak folder whose "NAME.plist" filter lists
// `bundleIdentifier` under Filter/Bundles. Returns the device paths of the libraries loaded; a library that
// fails to load is reported on standard error and skipped.
std::vector<std::string> loadTweaks(std::string_view bundleIdentifier);

// Whether the filter list at `hostPath` (the "NAME.plist" beside a library) lists `bundle` under
// Filter/Bundles. A missing, unreadable or malformed list, or one of another shape, names nothing.
bool filterNames(const std::filesystem::path& hostPath, std::string_view bundle);
// The same for a filter list's bytes.
bool filterListNames(std::span<const uint8_t> bytes, std::string_view bundle);

class Host {
 public:
  // Classes, tweaks, then windows and views. In safe mode no tweak is loaded, as after a crash.
  void boot(const ClassSet& classes = {}, bool safeMode = false);
  bool inSafeMode() const { return safeMode_; }
  // The last step of boot alone, for hosts that register and load themselves.
  void buildViews();
  // The device locks: authentication false, then the lock screen appears. A dismissal under way stops and
  // the lock screen is back in place at once; the home screen is not drawn while the device is locked.
  void lock();
  // The user unlocks: authentication true, then the lock screen is dismissed as the phone does it: it slides
  // up off the screen over kDismissal seconds (ease out, on the main queue's clock), uncovering the home
  // screen, and is hidden at the end unless the device is no longer authenticated by then.
  void unlock();
  static constexpr double kDismissal = 0.4;
  static constexpr double kFlick = 1000;  // points a second
  static constexpr double kSpringBack = 0.3;
  // The lock screen dragged by a finger `translation` points from where it touched (negative: up), and let
  // go at `velocity` points a second.
  void dragLockScreen(double translation);
  void releaseLockScreen(double velocity);
  // Whether the lock screen shows, and whether it is moved off its place (dragged or sliding away).
  bool lockScreenShown() const;
  bool lockScreenMoved() const;
  // Where the lock screen's bottom edge is on the screen now (0 when it does not show).
  double lockScreenBottom() const;
  bool torchOn() const { return torch_; }
  // What a tap last asked to open since the last call: an application's bundle identifier, or
  // kCameraButton for the lock screen's camera button; empty for nothing.
  static constexpr std::string_view kCameraButton = "camera-button";
  std::string takeLaunch() { return std::exchange(launch_, {}); }
  // Whether the lock screen is up and the user has not authenticated.
  bool isLocked() const;
  // The device's clock was set: the status bars and the lock screen show the new time at once.
  void clockChanged();
  // The lock-screen controller's view is loaded again: a new view replaces the old one in the lock window.
  void reloadLockScreenView();

  const std::vector<std::string>& loadedTweaks() const { return tweaks_; }
  objc::id mediaController, dashBoard, homeScreenView, homeWindow, wallpaperWindow, wallpaperView, lockWindow,
      statusBarWindow;
  // The lock screen's own content view (status bar, date and time, buttons, indicator), which SpringBoard
  // adds to the controller's view.
  objc::id lockScreenContent;

  struct Clock;
  struct Dismissal;

 private:
  void showLockScreenView();
  void stopDismissal();
  // The lock screen moves from where it is to `to` (0 or minus the screen's height) over `duration`.
  void slideLockScreen(double to, double duration);
  std::vector<std::string> tweaks_;
  objc::id padlock_, flashlight_;
  bool torch_ = false;
  std::string launch_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Dismissal> dismissal_;
  bool safeMode_ = false;
};

}  // namespace springboard
