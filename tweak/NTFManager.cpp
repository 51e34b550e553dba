// The icon colour service.
#include "NTFManager.h"

#include "colour/NEPColorUtils.h"
#include "dispatch/dispatch.h"
#include "objc/define.h"

namespace {

// Answers requests for icon pictures and their colours from stores that fill as requests come in.
// Pictures are found and kept within the call. A colour already cached is answered through the
// main queue; a missing one is computed on the global queue from the caller's picture, then stored
// and handed over back on the main queue. That return hop is what lets the stores go without
// locks.
class Manager : public objc::Object {
 public:
  id colorCache, iconStore, lastArtworkColor;
};

id sharedInstance(id, SEL) {
  static dispatch_once_t once;
  static id* shared = new id();  // never destroyed
  // The object is allocated but not sent init: init asks for the shared instance, which would
  // enter this same once-block while it is still running and never return.
  dispatch_once(&once, [] {
    *shared = msg::alloc(NTFManager);
    msg::setIconStore(*shared, msg::new_(NSMutableDictionary));
    msg::setColorCache(*shared, msg::new_(NSMutableArray));
    // One dictionary per mode, so modes 0, 1 and 2 serve directly as indexes.
    for (int mode = 0; mode < 3; ++mode)
      msg::addObject(msg::colorCache(*shared), msg::new_(NSMutableDictionary));
  });
  return *shared;
}

// Ignores the object it was sent to and returns the shared one, so a fresh allocation never
// reaches the caller.
id init(id, SEL) {
  return msg::sharedInstance(NTFManager);
}

id getIcon(id self, SEL, id bundleIdentifier) {
  VITREO_ASSERT_MAIN_THREAD();
  id stored = msg::objectForKey(msg::iconStore(self), bundleIdentifier);
  if (stored) return stored;

  id iconController = msg::sharedInstance(objc::NSClassFromString("SBIconController"));
  id iconModel = msg::iconModel(msg::homescreenIconViewMap(iconController));
  id picture = msg::getIconImage(msg::applicationIconForBundleIdentifier(iconModel, bundleIdentifier), 2);
  // A fallback picture is stored under the identifier that was asked for, so later calls return it
  // without looking for the application's own icon again.
  if (!picture) {
    id settings = msg::applicationIconForBundleIdentifier(
        iconModel, msg::stringWithUTF8String(NSString, "com.apple.Preferences"));
    picture = msg::getIconImage(settings, 2);
  }
  if (!picture) {
    double scale = msg::scale(msg::mainScreen(UIScreen));
    picture = msg::_applicationIconImageForBundleIdentifier_format_scale(UIImage, bundleIdentifier, 0, scale);
  }
  // The empty image is not stored, so the next call searches again.
  if (!picture) return msg::new_(UIImage);

  msg::setObject_forKey(msg::iconStore(self), msg::copy(picture), bundleIdentifier);
  return picture;
}

// The cast turns a negative mode into a huge index, so -1 lies outside the array just as 3 does.
id cacheFor(const id& self, int64_t mode) {
  return msg::objectAtIndex(msg::colorCache(self), static_cast<uint64_t>(mode));
}

// A completion that was not given has nobody to tell.
void reply(const NTFColorCompletion& completion, const id& colour) {
  if (completion) completion(colour);
}

void getDynamicColor(id self, SEL, id bundleIdentifier, id picture, int64_t mode,
                     NTFColorCompletion completion) {
  VITREO_ASSERT_MAIN_THREAD();
  // Both stores are keyed by the identifier: a request without one is refused. A mode outside the cache's
  // three finds no cache dictionary and nothing to compute, and ends like mode 2.
  if (!bundleIdentifier) return;

  // Comes before the cache lookup: without a picture there is no reply, even if a colour is
  // cached.
  if (!picture) return;
  id cached = msg::objectForKey(cacheFor(self, mode), bundleIdentifier);
  if (cached) {
    // Replies through the queue even on a hit, so the completion cannot run inside the caller's
    // own call. The block looks the colour up again and reports what is stored when it runs.
    dispatch_async(dispatch_get_main_queue(), [self, bundleIdentifier, mode, completion] {
      reply(completion, msg::copy(msg::objectForKey(cacheFor(self, mode), bundleIdentifier)));
    });
    return;
  }
  if (mode == NTFColorModePrimary) {
    // The computation hands its completion on to the main queue, so what the completion holds is let go
    // there.
    dispatch_async(dispatch_get_global_queue(0, 0), [self, bundleIdentifier, picture, completion]() mutable {
      id colour = msg::primary(msg::averageColors_withAlpha(NEPColorUtils, picture, 1.0));
      // The move works only because the outer lambda is mutable; from a const one it would copy,
      // and a second completion would be destroyed on the worker thread.
      dispatch_async(
          dispatch_get_main_queue(), [self, bundleIdentifier, colour, completion = std::move(completion)] {
            // Requests that overlap each compute and store, so the last to finish decides the
            // cached primary colour.
            msg::setObject_forKey(cacheFor(self, NTFColorModePrimary), msg::copy(colour), bundleIdentifier);
            reply(completion, msg::copy(colour));
          });
    });
    return;
  }
  if (mode != NTFColorModeAverage) return;
  dispatch_async(dispatch_get_global_queue(0, 0), [self, bundleIdentifier, picture, completion]() mutable {
    id colour = msg::averageColor_withAlpha(NEPColorUtils, picture, 1.0);
    dispatch_async(
        dispatch_get_main_queue(), [self, bundleIdentifier, colour, completion = std::move(completion)] {
          // Another request may have stored an average while this one was computing. The first
          // stored colour stays and this result is dropped, so overlapping callers get the same
          // answer.
          id stored = msg::objectForKey(cacheFor(self, NTFColorModeAverage), bundleIdentifier);
          if (stored) {
            reply(completion, msg::copy(stored));
            return;
          }
          msg::setObject_forKey(cacheFor(self, NTFColorModeAverage), msg::copy(colour), bundleIdentifier);
          reply(completion, msg::copy(colour));
        });
  });
}

// Registered as the library loads, as the runtime registers a library's classes; it has no set-up of its own.
__attribute__((constructor)) void registerNTFManager() {
  objc::ClassBuilder<Manager>("NTFManager", objc::NSObjectClass())
      .classImp(msg::sharedInstance, &sharedInstance)
      .imp(msg::init, &init)
      .imp(msg::getIcon, &getIcon)
      .imp(msg::getDynamicColorForBundleIdentifier_withIconImage_mode_completion, &getDynamicColor)
      .property<&Manager::colorCache>(msg::colorCache, msg::setColorCache)
      .property<&Manager::iconStore>(msg::iconStore, msg::setIconStore)
      .property<&Manager::lastArtworkColor>(msg::lastArtworkColor, msg::setLastArtworkColor);
}

}  // namespace
