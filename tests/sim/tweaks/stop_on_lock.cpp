// A tweak library whose replaced method stops SpringBoard (SIGSTOP) when the device locks.
#include <signal.h>

#include "objc/runtime.h"
#include "substrate/substrate.h"

static void (*orig_setAuthenticated)(objc::id, objc::SEL, bool);
static void stoppingSetAuthenticated(objc::id self, objc::SEL cmd, bool authenticated) {
  orig_setAuthenticated(self, cmd, authenticated);
  if (!authenticated) ::raise(SIGSTOP);
}

__attribute__((constructor)) static void install() {
  MSHookMessageEx(objc::objc_getClass("SBDashBoardViewController"),
                  objc::sel_registerName("setAuthenticated:"), &stoppingSetAuthenticated,
                  &orig_setAuthenticated);
}
