// What the tweak library exports for the tools that inspect a SpringBoard it is loaded in (the simulator,
// the tests): its settings record and globals, the messages it adds to SpringBoard's lock-screen controller
// and those of its icon colour service, and the names of its notifications (the preference domain and its
// settings are described in vitreo/settings.h, which this includes).
//
// The tweak, the simulator and the tests include this one header, so that no tool re-declares any of it.
// Tools do not link the library: they look its data up by name in the loaded library,
//
//   auto* settings = vitreo::exported(library, vitreo::symbol::TweakSettings);  // TweakSettingsRecord*
//
// and send the messages to the objects that answer them. The data belong to SpringBoard's main thread: read
// them there. Header only; it needs nothing but the runtime's public headers.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <functional>

#include "objc/runtime.h"
#include "vitreo/settings.h"

// Posted (default centre) when the now-playing information changes; the lock-screen controller observes it.
inline constexpr const char* kMusicNotification = "com.ondrel.vitreo/music";

namespace vitreo {
// A data symbol of the library: its C name and its type.
template <class T>
struct ExportedSymbol {
  const char* name;
};
// The symbol's data in the loaded `library` (a dlopen handle), or null when there is none.
template <class T>
T* exported(void* library, ExportedSymbol<T> symbol) {
  return library ? static_cast<T*>(dlsym(library, symbol.name)) : nullptr;
}
}  // namespace vitreo

// One row per exported datum: the library defines it under this C name, and tools find it by the same.
#define VITREO_EXPORT(Type, name)                              \
  extern "C" __attribute__((visibility("default"))) Type name; \
  namespace vitreo::symbol {                                   \
  inline constexpr ExportedSymbol<Type> name{#name};           \
  }
VITREO_EXPORT(TweakSettingsRecord, TweakSettings)
VITREO_EXPORT(objc::id, mainWindowRef)  // the SBHomeScreenView that last moved to or from a window
VITREO_EXPORT(objc::id, image)          // the latest home-screen picture
VITREO_EXPORT(objc::id, test)           // the SBFWallpaperView laid out last
#undef VITREO_EXPORT

// The icon colour service, a class the library registers in SpringBoard.
inline constexpr objc::ClassNamed<"NTFManager"> NTFManager;
enum NTFColorMode : int64_t { NTFColorModeAverage = 0, NTFColorModePrimary = 1 };
using NTFColorCompletion = std::function<void(objc::id colour)>;

namespace msg {
// Added to SBDashBoardViewController: the four properties and the music observer.
inline constexpr objc::Message<"blur", objc::id()> blur;
inline constexpr objc::Message<"setBlur:", void(objc::id)> setBlur;
inline constexpr objc::Message<"myImageView", objc::id()> myImageView;
inline constexpr objc::Message<"setMyImageView:", void(objc::id)> setMyImageView;
inline constexpr objc::Message<"snapshotImageView", objc::id()> snapshotImageView;
inline constexpr objc::Message<"setSnapshotImageView:", void(objc::id)> setSnapshotImageView;
inline constexpr objc::Message<"myBox", objc::id()> myBox;
inline constexpr objc::Message<"setMyBox:", void(objc::id)> setMyBox;
inline constexpr objc::Message<"musicvitreo:", void(objc::id)> musicvitreo;

// NTFManager's.
inline constexpr objc::Message<"colorCache", objc::id()> colorCache;
inline constexpr objc::Message<"setColorCache:", void(objc::id)> setColorCache;
inline constexpr objc::Message<"iconStore", objc::id()> iconStore;
inline constexpr objc::Message<"setIconStore:", void(objc::id)> setIconStore;
inline constexpr objc::Message<"lastArtworkColor", objc::id()> lastArtworkColor;
inline constexpr objc::Message<"setLastArtworkColor:", void(objc::id)> setLastArtworkColor;
inline constexpr objc::Message<"getIcon:", objc::id(objc::id)> getIcon;
inline constexpr objc::Message<"getDynamicColorForBundleIdentifier:withIconImage:mode:completion:",
                               void(objc::id, objc::id, int64_t, NTFColorCompletion)>
    getDynamicColorForBundleIdentifier_withIconImage_mode_completion;
}  // namespace msg
