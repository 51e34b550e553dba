// A tweak library that finishes its work on the lock a while later: when the device locks it starts a block
// on the global queue that takes a third of a second (LATE_ON_LOCK_MS milliseconds when set), then puts a
// label "late" on the lock screen from the main queue. The device's settling after the lock waits for it.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "objc/runtime.h"
#include "substrate/substrate.h"
#include "uikit/UIKit.h"

static void (*orig_setAuthenticated)(objc::id, objc::SEL, bool);
static void lateSetAuthenticated(objc::id self, objc::SEL cmd, bool authenticated) {
  orig_setAuthenticated(self, cmd, authenticated);
  if (authenticated) return;
  objc::id view = msg::view(self);
  dispatch_async(dispatch_get_global_queue(0, 0), [view] {
    const char* ms = std::getenv("LATE_ON_LOCK_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 330));
    dispatch_async(dispatch_get_main_queue(), [view] {
      objc::id label = msg::initWithFrame(msg::alloc(UILabel), CGRect{{20, 400}, {200, 30}});
      msg::setText(label, fnd::string("late"));
      msg::addSubview(view, label);
    });
  });
}

__attribute__((constructor)) static void install() {
  MSHookMessageEx(objc::objc_getClass("SBDashBoardViewController"),
                  objc::sel_registerName("setAuthenticated:"), &lateSetAuthenticated, &orig_setAuthenticated);
}
