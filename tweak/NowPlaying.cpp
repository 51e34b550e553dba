// The now-playing tint: the media controller announces each change, and the lock-screen controller tints its
// music panel with the artwork's average colour.
#include "Settings.h"
#include "Tweak.h"
#include "colour/NEPColorUtils.h"
#include "media/MediaRemote.h"

// Runs on whichever thread SpringBoard changes the now-playing information on; it touches no view.
void replaced_setNowPlayingInfo(id self, SEL _cmd, id info) {
  orig_setNowPlayingInfo(self, _cmd, info);
  msg::postNotificationName_object_userInfo(msg::defaultCenter(NSNotificationCenter),
                                            msg::stringWithUTF8String(NSString, kMusicNotification), nil,
                                            nil);
}

// Runs on the posting thread: it only asks for the information; the reply tints the panel on the main queue.
void musicvitreo(id self, SEL, id) {
  // The reply does not keep the controller alive: once the controller has gone it finds nil and does nothing.
  objc::Weak<objc::Object> controller = self;
  MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), [controller](CFDictionaryRef information) {
    id artwork = msg::objectForKey(CFBridgingToObject(information),
                                   CFBridgingToObject(kMRMediaRemoteNowPlayingInfoArtworkData));
    id picture = msg::imageWithData(UIImage, artwork);
    id tint = msg::averageColor_withAlpha(NEPColorUtils, picture, 0.7);
    id panel = msg::myBox(controller.lock());
    msg::setBackgroundColor(panel, tint);
  });
}
