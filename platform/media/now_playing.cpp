// The now-playing source and MRMediaRemoteGetNowPlayingInfo.
#include <atomic>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "media/MediaRemote.h"
#include "objc/NSObject.h"

const CFStringRef kMRMediaRemoteNowPlayingInfoArtworkData = CFSTR("kMRMediaRemoteNowPlayingInfoArtworkData");
const CFStringRef kMRMediaRemoteNowPlayingInfoTitle = CFSTR("kMRMediaRemoteNowPlayingInfoTitle");

namespace media {
namespace {

base::Mutex lock;
objc::id& current() VITREO_REQUIRES(lock) {
  static base::NeverDestroyed<objc::id> info;
  return *info;
}
std::atomic<size_t> requests{0};

}  // namespace

void setNowPlayingInfo(const objc::id& information) {
  // An immutable copy, made on the setter's thread: the setter's own dictionary stays its own, and replies
  // on the main queue read only the copy.
  objc::id snapshot = msg::copy(information);
  objc::id previous;  // released after the lock is dropped
  base::MutexLock guard(lock);
  previous = std::exchange(current(), std::move(snapshot));
}

objc::id nowPlayingInfo() {
  base::MutexLock guard(lock);
  return current();
}

size_t requestCount() {
  return requests.load();
}

}  // namespace media

void MRMediaRemoteGetNowPlayingInfo(dispatch_queue_t queue, MRMediaRemoteGetNowPlayingInfoCompletion reply) {
  if (!queue || !reply) return;
  media::requests.fetch_add(1);
  objc::id information = media::nowPlayingInfo();
  dispatch_async(queue, [information, reply = std::move(reply)] { reply(information.get()); });
}
