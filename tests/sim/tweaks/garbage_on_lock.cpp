// A tweak library whose replaced method writes a line that is not a reply on SpringBoard's control channel.
#include <unistd.h>

#include "objc/runtime.h"
#include "substrate/substrate.h"

static void (*orig_setAuthenticated)(objc::id, objc::SEL, bool);
static void garbageSetAuthenticated(objc::id self, objc::SEL cmd, bool authenticated) {
  orig_setAuthenticated(self, cmd, authenticated);
  const char line[] = "[\"not a reply\"]\n";
  if (!authenticated) (void)!::write(3, line, sizeof line - 1);
}

__attribute__((constructor)) static void install() {
  MSHookMessageEx(objc::objc_getClass("SBDashBoardViewController"),
                  objc::sel_registerName("setAuthenticated:"), &garbageSetAuthenticated,
                  &orig_setAuthenticated);
}
