// The device's now-playing information and the MediaRemote call that reads it.
//
// SpringBoard's media controller sets the information whenever the music changes (any thread); what is kept
// is a copy made then, so later changes to the setter's own (mutable) dictionary are no change of what plays.
// A request takes the information as it is when the request is made and calls the reply later, once, on the
// given queue. The information is a dictionary, or nil when nothing plays; its artwork, when there is one, is
// under kMRMediaRemoteNowPlayingInfoArtworkData as encoded image bytes (NSData).
#pragma once

#include <functional>

#include "dispatch/dispatch.h"
#include "foundation/CoreFoundation.h"

using MRMediaRemoteGetNowPlayingInfoCompletion = std::function<void(CFDictionaryRef information)>;

extern const CFStringRef kMRMediaRemoteNowPlayingInfoArtworkData;
extern const CFStringRef kMRMediaRemoteNowPlayingInfoTitle;

void MRMediaRemoteGetNowPlayingInfo(dispatch_queue_t queue, MRMediaRemoteGetNowPlayingInfoCompletion reply);

namespace media {
// What is playing now (a dictionary, or nil). Thread-safe.
void setNowPlayingInfo(const objc::id& information);
objc::id nowPlayingInfo();
// Requests made so far, for tests and the simulator's state.
size_t requestCount();
}  // namespace media
