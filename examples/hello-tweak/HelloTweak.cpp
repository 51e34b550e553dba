// Hello, tweak: a tweak of one's own for the device. SpringBoard's substrate loader loads it (its filter,
// HelloTweak.plist, names SpringBoard), and it replaces one method of the lock-screen controller,
// setAuthenticated:, to log every change of the lock screen's state after SpringBoard's own handling.
#include <cstdio>

#include "objc/runtime.h"
#include "substrate/substrate.h"

// What the controller answered setAuthenticated: with before the replacement (SpringBoard's own).
static void (*orig_setAuthenticated)(objc::id, objc::SEL, bool);

static void helloSetAuthenticated(objc::id self, objc::SEL cmd, bool authenticated) {
  orig_setAuthenticated(self, cmd, authenticated);
  std::fprintf(stderr, "HelloTweak: the lock screen is %s\n", authenticated ? "unlocked" : "locked");
}

// Runs when the substrate loader loads the library, before SpringBoard builds its views.
__attribute__((constructor)) static void helloTweakInit() {
  MSHookMessageEx(objc::objc_getClass("SBDashBoardViewController"),
                  objc::sel_registerName("setAuthenticated:"), &helloSetAuthenticated,
                  &orig_setAuthenticated);
}
