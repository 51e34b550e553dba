// The platform's load-time set-up: the frameworks' classes exist before any host or deliverable code runs.
#include "objc/NSObject.h"

namespace fnd {
void registerValueClasses();
void registerNotificationCenter();
void registerUserDefaults();
}  // namespace fnd
namespace ui {
void registerViewClasses();
void registerPictureClasses();
}  // namespace ui

namespace colour {
void registerColourClasses();
}

namespace {

__attribute__((constructor)) void registerPlatformClasses() {
  objc::NSObjectClass();
  fnd::registerValueClasses();
  fnd::registerNotificationCenter();
  fnd::registerUserDefaults();
  ui::registerViewClasses();
  ui::registerPictureClasses();
  colour::registerColourClasses();
}

}  // namespace
