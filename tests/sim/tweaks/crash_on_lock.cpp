// A tweak library whose replaced method crashes SpringBoard: locking the device ends it.
#include <cstdlib>

#include "objc/runtime.h"
#include "substrate/substrate.h"

static void (*orig_setAuthenticated)(objc::id, objc::SEL, bool);
static void crashingSetAuthenticated(objc::id self, objc::SEL cmd, bool authenticated) {
  orig_setAuthenticated(self, cmd, authenticated);
  if (!authenticated) std::abort();
}

__attribute__((constructor)) static void install() {
  MSHookMessageEx(objc::objc_getClass("SBDashBoardViewController"),
                  objc::sel_registerName("setAuthenticated:"), &crashingSetAuthenticated,
                  &orig_setAuthenticated);
}
