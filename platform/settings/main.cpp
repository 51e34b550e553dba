// The device's Settings app: shows the list of Settings (the preference pane opens from its row) and runs its
// main queue until the process is ended.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "device/paths.h"
#include "device/processes.h"
#include "dispatch/dispatch.h"
#include "settings/app.h"

int main() {
  if (device::root().empty()) {
    std::fprintf(stderr, "Settings: no device root (%s is not set)\n", device::kRootVariable);
    return 1;
  }
  dispatch::main::bindToCurrentThread();
  device::registerProcess("Preferences", ::getpid());
  settings::App app;
  std::string error;
  if (!app.launch(&error)) {
    std::fprintf(stderr, "Settings: %s\n", error.c_str());
    return 1;
  }
  dispatch::main::run();
  return 0;
}
