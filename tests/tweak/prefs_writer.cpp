// vitreo-test-prefs-writer ROOT KEY REAL: stores KEY = REAL in the tweak's domain, then posts the reload.
#include <cstdlib>
#include <string>

#include "device/paths.h"
#include "foundation/CFNotificationCenter.h"
#include "foundation/objects.h"
#include "foundation/preferences.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  device::setRoot(argv[1]);
  if (!fnd::preferences::write("com.ondrel.vitreo", argv[2], fnd::number(std::strtod(argv[3], nullptr))))
    return 1;
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                       CFSTR("com.ondrel.vitreo-prefsreload"), nullptr, nullptr, true);
  return 0;
}
