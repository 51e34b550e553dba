// The platform's load-time set-up: the frameworks' classes exist before any host or deliverable code runs.
#include "objc/NSObject.h"

namespace {

__attribute__((constructor)) void registerPlatformClasses() {
  objc::NSObjectClass();
}

}  // namespace
