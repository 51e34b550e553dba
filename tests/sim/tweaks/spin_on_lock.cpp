// A tweak library whose replaced method never returns when the device locks: SpringBoard spins at full CPU.
#include <atomic>

#include "objc/runtime.h"
#include "substrate/substrate.h"

static void (*orig_setAuthenticated)(objc::id, objc::SEL, bool);
static void spinningSetAuthenticated(objc::id self, objc::SEL cmd, bool authenticated) {
  orig_setAuthenticated(self, cmd, authenticated);
  static std::atomic<bool> forever{true};
  while (!authenticated && forever.load(std::memory_order_relaxed)) {
  }
}

__attribute__((constructor)) static void install() {
  MSHookMessageEx(objc::objc_getClass("SBDashBoardViewController"),
                  objc::sel_registerName("setAuthenticated:"), &spinningSetAuthenticated,
                  &orig_setAuthenticated);
}
