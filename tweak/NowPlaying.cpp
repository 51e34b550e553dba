// The now-playing path: the media controller's replacement and the lock-screen controller's music handler.
#include "Tweak.h"

void replaced_setNowPlayingInfo(id self, SEL _cmd, id info) {
  orig_setNowPlayingInfo(self, _cmd, info);
}

void musicvitreo(id, SEL, id) {}
