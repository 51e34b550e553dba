// The device's now-playing information and MRMediaRemoteGetNowPlayingInfo: when and where replies come, and
// what they carry.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "media/MediaRemote.h"

namespace {

using namespace std::chrono_literals;
using objc::id;

// The dictionary holds a title and nothing else, so the tests tell one set of information from
// another by that title alone.
id titled(const char* title) {
  return objc::make<fnd::Dictionary>(
      fnd::Dictionary::Map{{CFBridgingToObject(kMRMediaRemoteNowPlayingInfoTitle), fnd::string(title)}});
}
// Gives nullopt when there is no title to read. The first test counts on this for the reply sent
// while nothing is playing.
std::optional<std::string> titleOf(CFDictionaryRef information) {
  return fnd::text(msg::objectForKey(CFBridgingToObject(information),
                                     CFBridgingToObject(kMRMediaRemoteNowPlayingInfoTitle)));
}

// What each reply saw and where it ran, in the order the replies ran.
struct Reply {
  std::optional<std::string> title;
  bool onMain;
};
// The recorder captures this log by address, so the log must outlive every reply still queued. The
// lock is there because replies may run on a worker while the test thread asks for the size.
struct ReplyLog {
  std::mutex lock;
  std::vector<Reply> replies;
  MRMediaRemoteGetNowPlayingInfoCompletion recorder() {
    return [this](CFDictionaryRef information) {
      // Both fields are filled in on the thread that runs the reply. The title is copied out as a
      // string here, so later checks do not touch the dictionary again.
      Reply reply{titleOf(information), dispatch::main::isMainThread()};
      std::lock_guard guard(lock);
      replies.push_back(reply);
    };
  }
  size_t size() {
    std::lock_guard guard(lock);
    return replies.size();
  }
};

TEST(NowPlayingSource, AReplyComesLaterOnceOnTheMainQueueWithTheInformationOfItsRequest) {
  ReplyLog log;
  // Only the difference from this starting count is checked, so requests made earlier do not
  // matter.
  size_t before = media::requestCount();
  media::setNowPlayingInfo(titled("first"));
  MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), log.recorder());
  EXPECT_EQ(log.size(), 0u) << "not within the call";
  media::setNowPlayingInfo(titled("second"));
  MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), log.recorder());
  media::setNowPlayingInfo(nullptr);
  MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), log.recorder());
  EXPECT_EQ(media::requestCount(), before + 3);

  dispatch::main::drain();
  // The second drain gives a duplicate or late reply its chance to run, so the count of 3 below
  // also rules out extra ones.
  dispatch::main::drain();
  ASSERT_EQ(log.replies.size(), 3u) << "one reply per request";
  EXPECT_EQ(log.replies[0].title, "first");
  EXPECT_EQ(log.replies[1].title, "second");
  EXPECT_EQ(log.replies[2].title, std::nullopt) << "nothing playing: no information";
  for (const Reply& reply : log.replies) EXPECT_TRUE(reply.onMain);
}

TEST(NowPlayingSource, ARequestWithoutQueueOrReplyIsIgnored) {
  ReplyLog log;
  size_t before = media::requestCount();
  MRMediaRemoteGetNowPlayingInfo(nullptr, log.recorder());
  MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), nullptr);
  EXPECT_EQ(media::requestCount(), before);
  // Zero blocks run shows that the request without a reply queued nothing on the main queue
  // either.
  EXPECT_EQ(dispatch::main::drain(), 0u);
  EXPECT_EQ(log.size(), 0u);
}

TEST(NowPlayingSource, RepliesRunOnTheQueueTheRequestNamesFromWhicheverThreadItCame) {
  ReplyLog log;
  media::setNowPlayingInfo(titled("track"));
  // Joining first means the request has surely been made when the size is checked. It is still 0
  // because this thread has not yet run the main queue.
  std::thread([&] { MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), log.recorder()); }).join();
  EXPECT_EQ(log.size(), 0u);
  ASSERT_TRUE(dispatch::main::runUntil([&] { return log.size() == 1; }, 5s));
  EXPECT_TRUE(log.replies[0].onMain);

  MRMediaRemoteGetNowPlayingInfo(dispatch_get_global_queue(0, 0), log.recorder());
  // Waiting for the workers to finish lets the lines below read the replies without the lock.
  dispatch::global::waitIdle();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log.replies[1].onMain) << "a global-queue reply runs on a worker";
  EXPECT_EQ(log.replies[1].title, "track");
}

// The setter's dictionary is its own: changing it afterwards is not a change of what plays, and must not
// reach a reply that reads it on the main queue meanwhile.
TEST(NowPlayingSource, TheInformationIsTakenAsSetEvenWhenTheSettersDictionaryChangesLater) {
  ReplyLog log;
  id mutableInfo = msg::mutableCopy(titled("as set"));
  media::setNowPlayingInfo(mutableInfo);
  // This request is pending when the dictionary changes, while the one after the change reads what
  // is stored. Together they cover both ways the change could leak out.
  MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), log.recorder());
  msg::setObject_forKey(mutableInfo, "changed later"_ns,
                        CFBridgingToObject(kMRMediaRemoteNowPlayingInfoTitle));
  MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), log.recorder());
  dispatch::main::drain();
  ASSERT_EQ(log.replies.size(), 2u);
  EXPECT_EQ(log.replies[0].title, "as set");
  EXPECT_EQ(log.replies[1].title, "as set");
  EXPECT_EQ(titleOf(media::nowPlayingInfo().get()), "as set");
}

// Setters and requesters on several threads at once while the main queue runs the replies (for
// ThreadSanitizer).
TEST(NowPlayingSource, ConcurrentSettersAndRequestersEachGetOneReplyWithAWholeInformation) {
  constexpr int kThreads = 4, kEach = 50;
  ReplyLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each round makes a fresh mutable copy, so a thread scribbles only on a dictionary of its
        // own.
        id info = msg::mutableCopy(titled(("thread " + std::to_string(t)).c_str()));
        media::setNowPlayingInfo(info);
        // The setter keeps changing its own dictionary: no reply may see it.
        msg::setObject_forKey(info, "scribbled"_ns, CFBridgingToObject(kMRMediaRemoteNowPlayingInfoTitle));
        // Another thread may have set its information since, so the reply can carry any thread's
        // title. That is why only the prefix is checked at the end.
        MRMediaRemoteGetNowPlayingInfo(dispatch_get_main_queue(), log.recorder());
      }
    });
  // The main queue runs while the threads are still setting and scribbling, so that reads and
  // writes overlap. It stops at 4 × 50 = 200 replies or after 20 seconds.
  bool done = dispatch::main::runUntil([&] { return log.size() == size_t{kThreads * kEach}; }, 20s);
  // The join comes before the assertion, which returns on failure: destroying a thread that is
  // still joinable would end the whole process.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(done);
  std::set<std::string> titles;
  for (const Reply& reply : log.replies) {
    EXPECT_TRUE(reply.onMain);
    ASSERT_TRUE(reply.title);
    titles.insert(*reply.title);
  }
  for (const std::string& title : titles) EXPECT_TRUE(title.starts_with("thread ")) << title;
}

}  // namespace
