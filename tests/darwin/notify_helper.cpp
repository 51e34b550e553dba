// A second device process for the Darwin notification tests.
//
//   darwin-notify-helper post ROOT NAME...           posts each NAME in device root ROOT, then exits 0
//   darwin-notify-helper listen ROOT NAME SENTINEL   observes NAME and SENTINEL in ROOT, prints "ready" once
//                                                    registered, runs its main queue until SENTINEL arrives;
//                                                    exits 10 if NAME arrived before it, 20 if not, 3 on
//                                                    timeout
#include <chrono>
#include <cstdio>
#include <string>

#include "darwin/notify.h"
#include "device/paths.h"
#include "dispatch/dispatch.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  device::setRoot(argv[2]);
  if (mode == "post") {
    for (int i = 3; i < argc; ++i) {
      if (!darwin::post(argv[i])) return 1;
    }
    return 0;
  }
  if (mode != "listen" || argc != 5) return 2;
  bool gotName = false, gotSentinel = false;
  darwin::addObserver(argv[3], [&](const std::string&) { gotName = true; });
  darwin::addObserver(argv[4], [&](const std::string&) { gotSentinel = true; });
  std::printf("ready\n");
  std::fflush(stdout);
  if (!dispatch::main::runUntil([&] { return gotSentinel; }, std::chrono::seconds(10))) return 3;
  return gotName ? 10 : 20;
}
