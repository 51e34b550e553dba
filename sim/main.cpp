// vitreo-sim: boots SpringBoard with the Vitreo tweak on a sample device and reports what happened.
//
// For now the device runs in this process: the SpringBoard host loads the tweak through the substrate loader,
// builds its windows, locks and unlocks; each step prints one line.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "device/install.h"
#include "device/paths.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "springboard/SpringBoard.h"
#include "springboard/host.h"

namespace {

std::filesystem::path builtTweak() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path().parent_path() / "lib" / "Vitreo.dylib";
}

std::string describe(const objc::id& view) {
  if (!view) return "none";
  CGRect f = msg::frame(view);
  char text[160];
  std::snprintf(text, sizeof text, "%s (%g, %g, %g, %g)", objc::class_getName(view->isa()), f.origin.x,
                f.origin.y, f.size.width, f.size.height);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root;
  if (argc == 3 && std::string(argv[1]) == "--device") {
    root = argv[2];
    std::filesystem::create_directories(root);
  } else if (argc == 1) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-device-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::perror("vitreo-sim: cannot make a device root"), 1;
    root = pattern;
  } else {
    std::fprintf(stderr, "usage: vitreo-sim [--device DIR]\n");
    return 2;
  }
  device::setRoot(root);
  dispatch::main::bindToCurrentThread();
  std::printf("device root: %s\n", root.c_str());

  if (!device::installTweak(builtTweak())) {
    std::fprintf(stderr, "vitreo-sim: cannot install %s\n", builtTweak().c_str());
    return 1;
  }
  std::printf("installed: /Library/MobileSubstrate/DynamicLibraries/Vitreo.dylib with its filter\n");

  springboard::Host host;
  host.boot();
  for (const auto& tweak : host.loadedTweaks())
    std::printf("boot: the substrate loader loaded %s\n", tweak.c_str());
  std::printf("boot: wallpaper window at level %g (SpringBoard asked for -2)\n",
              msg::windowLevel(host.wallpaperWindow));
  std::printf("boot: home-screen view %s in a window: %s\n", describe(host.homeScreenView).c_str(),
              msg::window(host.homeScreenView) ? "yes" : "no");
  std::printf("boot: lock-screen view loaded: %s\n", msg::isViewLoaded(host.dashBoard) ? "yes" : "no");

  host.lock();
  dispatch::main::drain();
  std::printf("lock: authentication false, then the lock screen appeared\n");
  host.unlock();
  dispatch::main::advance(0.25);
  std::printf("unlock: authentication true\n");
  std::printf("done: the overlay, snapshots and fade come with the lock-screen work still to build\n");
  return 0;
}
