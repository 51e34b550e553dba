// The platform's load-time set-up: the frameworks' classes exist before any host, tweak or preference-bundle
// code runs.
#include "objc/NSObject.h"

namespace fnd {
// Declared by hand here, so each name, namespace and empty parameter list must match its
// definition; a mismatch shows up only when linking.
void registerValueClasses();
void registerNotificationCenter();
void registerUserDefaults();
void registerTaskClass();
}  // namespace fnd
namespace ui {
void registerViewClasses();
void registerPictureClasses();
void registerLabelClasses();
void registerLayoutClasses();
void registerNavigationClasses();
void registerTableClasses();
void registerControlClasses();
void registerTouchClasses();
}  // namespace ui
namespace ps {
void registerPreferencesClasses();
}

namespace colour {
void registerColourClasses();
}

namespace {

// Nothing calls this by name: the attribute has the loader run it as the image is loaded, before
// main when linked into the program. Constructors and dynamically initialised globals in other
// source files may not have run yet.
__attribute__((constructor)) void registerPlatformClasses() {
  objc::NSObjectClass();
  fnd::registerValueClasses();
  fnd::registerNotificationCenter();
  fnd::registerUserDefaults();
  fnd::registerTaskClass();
  // The calls run strictly in sequence, so the fnd registrations have returned before the first ui
  // one starts.
  ui::registerViewClasses();
  ui::registerPictureClasses();
  ui::registerLabelClasses();
  ui::registerLayoutClasses();
  ui::registerNavigationClasses();
  ui::registerTableClasses();
  ui::registerControlClasses();
  ui::registerTouchClasses();
  ps::registerPreferencesClasses();
  colour::registerColourClasses();
}

}  // namespace
