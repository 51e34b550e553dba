// The lock-screen replacements of SBDashBoardViewController: overlay, home-screen picture, unlock transition.
#include "Tweak.h"

void replaced_viewDidLoad(id self, SEL _cmd) {
  orig_viewDidLoad(self, _cmd);
}

void replaced_viewWillAppear(id self, SEL _cmd, bool animated) {
  orig_viewWillAppear(self, _cmd, animated);
}

void replaced_setAuthenticated(id self, SEL _cmd, bool authenticated) {
  orig_setAuthenticated(self, _cmd, authenticated);
}
