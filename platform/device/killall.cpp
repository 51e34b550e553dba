// The device's "/usr/bin/killall NAME...": ends the processes of this device with those names.
//
// It reaches only processes registered in the device's own process table, never the host machine's.
#include <cstdio>
#include <string_view>

#include "device/paths.h"
#include "device/processes.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: killall NAME...\n");
    return 2;
  }
  if (device::root().empty()) {
    std::fprintf(stderr, "killall: no device root\n");
    return 1;
  }
  int ended = 0;
  for (int i = 1; i < argc; ++i) ended += device::endProcessesNamed(argv[i]);
  if (!ended) std::fprintf(stderr, "killall: no matching processes were found\n");
  return ended ? 0 : 1;
}
