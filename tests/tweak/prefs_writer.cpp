// vitreo-test-prefs-writer ROOT KEY REAL [TIMES]: stores KEY = REAL in the tweak's domain and posts the
// reload, as the pane's cell does. With TIMES, writes TIMES values REAL × 1 … REAL × TIMES, posting after
// each.
#include <cstdlib>
#include <string>

#include "device/paths.h"
#include "foundation/CFNotificationCenter.h"
#include "foundation/objects.h"
#include "foundation/preferences.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  device::setRoot(argv[1]);
  double step = std::strtod(argv[3], nullptr);
  long times = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
  for (long i = times ? 1 : 0; i <= times; ++i) {
    double value = times ? step * static_cast<double>(i) : step;
    if (!fnd::preferences::write("com.ondrel.vitreo", argv[2], fnd::number(value))) return 1;
    CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                         CFSTR("com.ondrel.vitreo-prefsreload"), nullptr, nullptr, true);
    if (!times) break;
  }
  return 0;
}
