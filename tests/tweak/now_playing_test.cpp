// The now-playing tint: each change of the now-playing information reaches the lock-screen controller, which
// asks for the information and tints its music panel with the artwork's average colour at alpha 0.7.
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Settings.h"
#include "Tweak.h"
#include "cg/codec.h"
#include "colour/NEPColorUtils.h"
#include "colour_of.h"
#include "darwin/notify.h"
#include "device_fixture.h"
#include "foundation/objects.h"
#include "media/MediaRemote.h"
#include "uikit/views.h"

namespace {

using namespace std::chrono_literals;
using objc::id;
using objc::SEL;
using Bytes = std::vector<uint8_t>;

// ---- Spies: the host's setNowPlayingInfo:, the controller's musicvitreo: and the averaging
// ---------------------------------------------------------------------------------------------------------

struct Averaging {
  // False when the averaging was handed nil, which is what artwork that gives no picture leads to.
  bool hadPicture;
  double alpha;
  // What the caller received, so a substituted answer is recorded here in place of the real one.
  id result;
};

// What the spies saw, in order; they may run on any thread.
struct SpyLog {
  // Guards the fields below. The methods take it themselves and it is not recursive, so a spy has
  // to release it before calling event().
  std::mutex lock;
  std::string events;
  std::vector<Averaging> averagings;
  id lastHostArgument;
  // Absence has two levels here: nullopt leaves the real averaging in charge, while an engaged
  // optional holding nil would make the spy answer nil.
  std::optional<id> answerWithoutPicture;  // when set, the averaging answers this for no picture

  // Each name is followed by a space, so a run of events reads as one string such as "host notify
  // average " and a single comparison checks both order and count.
  void event(const char* what) {
    std::lock_guard guard(lock);
    events += what;
    events += ' ';
  }
  // Reads and empties the log under one lock, so each expectation covers just the events since the
  // previous take, and one reported meanwhile goes to the next take.
  std::string takeEvents() {
    std::lock_guard guard(lock);
    return std::exchange(events, {});
  }
  size_t averageCount() {
    std::lock_guard guard(lock);
    return averagings.size();
  }
  // With nothing averaged yet this gives a zeroed record (no picture, alpha 0, nil result),
  // because back() on an empty vector is undefined.
  Averaging lastAveraging() {
    std::lock_guard guard(lock);
    return averagings.empty() ? Averaging{} : averagings.back();
  }
};
SpyLog* spies = new SpyLog();  // never destroyed: worker threads may still report at exit

// The implementation that class_replaceMethod hands back in boot(); the spy forwards to it, so it
// has to be set before any change is sent.
void (*hostSetNowPlayingInfo)(id, SEL, id);
void spyHostSetNowPlayingInfo(id self, SEL cmd, id info) {
  id previous = info;  // the one replaced is released after the lock is dropped
  {
    std::lock_guard guard(spies->lock);
    std::swap(spies->lastHostArgument, previous);
  }
  // Logged before forwarding, so "host " marks the moment the call arrives here, ahead of anything
  // the tweak does once the call returns to it.
  spies->event("host");
  hostSetNowPlayingInfo(self, cmd, info);
}

void (*tweakMusicvitreo)(id, SEL, id);
void spyMusicvitreo(id self, SEL cmd, id notification) {
  spies->event("notify");
  tweakMusicvitreo(self, cmd, notification);
}

id (*realAverageColor)(id, SEL, id, double);
id spyAverageColor(id self, SEL cmd, id picture, double alpha) {
  std::optional<id> substitute;
  {
    std::lock_guard guard(spies->lock);
    substitute = spies->answerWithoutPicture;
  }
  // The substitute applies only when there is no picture; a real picture is averaged for real
  // whatever is set. The lock is not held during the computation.
  id result = !picture && substitute ? *substitute : realAverageColor(self, cmd, picture, alpha);
  {
    std::lock_guard guard(spies->lock);
    // The record goes in before the event and under a separate lock, so whoever sees "average "
    // also finds its record.
    spies->averagings.push_back({picture != nullptr, alpha, result});
  }
  spies->event("average");
  return result;
}

// ---- Artwork made here: pictures encoded with the platform's own codecs
// ---------------------------------------------------------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};
// A picture whose left half is `left` and right half `right`, each at `alpha` (premultiplied as stored).
cg::Bitmap halves(Rgb left, Rgb right, uint8_t leftAlpha = 255, uint8_t rightAlpha = 255, int size = 16) {
  cg::Bitmap pixels(size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // With the default size of 16, columns 0 to 7 are left and 8 to 15 right; an odd size gives
      // its extra column to the right half.
      bool isLeft = x < size / 2;
      Rgb c = isLeft ? left : right;
      unsigned a = isLeft ? leftAlpha : rightAlpha;
      uint8_t* p = pixels.row(y) + 4 * x;
      // The integer division truncates: a channel of 255 at alpha 85 is stored as 255 * 85 / 255 =
      // 85, and at alpha 0 every channel becomes 0.
      p[0] = uint8_t(c.r * a / 255), p[1] = uint8_t(c.g * a / 255), p[2] = uint8_t(c.b * a / 255),
      p[3] = uint8_t(a);
    }
  return pixels;
}
Bytes solidPng(Rgb c) {
  return cg::codec::encodePng(halves(c, c));
}

id infoWithArtwork(const id& artwork) {
  // The title is present in either case, so information without artwork still describes a track
  // and differs from nil, which stands for nothing playing.
  fnd::Dictionary::Map entries{{CFBridgingToObject(kMRMediaRemoteNowPlayingInfoTitle), "A track"_ns}};
  // Any object is accepted as artwork, which lets a test pass text or a number where data belongs;
  // nil leaves the key out altogether.
  if (artwork) entries[CFBridgingToObject(kMRMediaRemoteNowPlayingInfoArtworkData)] = artwork;
  return objc::make<fnd::Dictionary>(std::move(entries));
}
id infoWithArtwork(const Bytes& bytes) {
  // Empty bytes still go through fnd::data, which is how the tests ask for zero-size artwork, as
  // opposed to id() for none.
  return infoWithArtwork(fnd::data(bytes));
}

bool sameColour(const id& a, const id& b) {
  // Compares components, not objects, since two averagings may give separate objects of the same
  // colour.
  return rgbaOf(a) == rgbaOf(b);
}

constexpr double k = 1 / 255.0;

class NowPlayingTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    installTweak();
    // The averaging is a class method, so the hook goes on the metaclass. The spy calls through
    // realAverageColor, hence the check below.
    MSHookMessageEx(NEPColorUtils.get()->metaclass(), msg::averageColor_withAlpha.sel(), &spyAverageColor,
                    &realAverageColor);
    ASSERT_NE(realAverageColor, nullptr);
  }

  // Boots SpringBoard with the host's setNowPlayingInfo: watched from before the tweak loads and musicvitreo:
  // watched once it is added. `beforeViews` runs after the tweak has loaded, before any view exists.
  void boot(const plist::Dictionary& preferences = {}, const std::function<void()>& beforeViews = {}) {
    // Written before loadTweaks so that the tweak finds them when it starts. An empty dictionary
    // writes nothing, and the tests rely on that for the option being off.
    if (!preferences.empty()) writePreferences(preferences);
    springboard::registerClasses();
    // Replacing the method before the tweak loads puts the spy beneath the tweak's own hook, so it
    // sees the call as the tweak passes it on. Done later, the spy would sit on top and say
    // nothing about the tweak's order.
    hostSetNowPlayingInfo = reinterpret_cast<void (*)(id, SEL, id)>(
        objc::class_replaceMethod(SBMediaController, msg::setNowPlayingInfo.sel(),
                                  reinterpret_cast<objc::IMP>(&spyHostSetNowPlayingInfo)));
    ASSERT_NE(hostSetNowPlayingInfo, nullptr);
    ASSERT_EQ(springboard::loadTweaks(springboard::kBundleIdentifier).size(), 1u);
    // The method exists only once the tweak has added it, so this has to follow loadTweaks; it
    // precedes buildViews so that no notification to a loaded view goes unseen.
    MSHookMessageEx(SBDashBoardViewController, msg::musicvitreo.sel(), &spyMusicvitreo, &tweakMusicvitreo);
    ASSERT_NE(tweakMusicvitreo, nullptr);
    if (beforeViews) beforeViews();
    host.buildViews();
  }
  // Returns before the panel changes: the reply waits on the main queue, so a test has to drain
  // that queue before looking at the tint.
  void play(const id& info) { msg::setNowPlayingInfo(host.mediaController, info); }
  // Nil until the lock screen has appeared with the music option on.
  id panel() { return msg::myBox(host.dashBoard); }
  // nullopt means that the panel has no background colour, which is how a cleared panel is
  // recognised.
  std::optional<cg::RGBA> tint() { return rgbaOf(msg::backgroundColor(panel())); }
  // The lock view's subviews back to front, held so that views removed meanwhile stay comparable.
  std::vector<id> lockSubviews() {
    std::vector<id> views;
    for (ui::View* view : objc::cast<ui::View>(msg::view(host.dashBoard))->subviews())
      views.emplace_back(view);
    return views;
  }
  // Locks with the music option on and lets the panel's first reply run.
  void lockWithPanel() {
    host.lock();
    // The appearance itself posts and so causes a request; draining here keeps its reply out of
    // what a test does next.
    dispatch::main::drain();
    ASSERT_NE(panel(), nullptr);
  }
};

void expectNear(std::optional<cg::RGBA> actual, cg::RGBA expected, double tolerance,
                const std::string& what) {
  // Returns from this helper when there is no colour, so the lines below never read an empty
  // optional.
  ASSERT_TRUE(actual) << what;
  EXPECT_NEAR(actual->r, expected.r, tolerance) << what;
  EXPECT_NEAR(actual->g, expected.g, tolerance) << what;
  EXPECT_NEAR(actual->b, expected.b, tolerance) << what;
  // Alpha is handed through rather than averaged, so it gets no tolerance for 8-bit rounding as
  // the channels do.
  EXPECT_DOUBLE_EQ(actual->a, expected.a) << what;
}

// ---- The path: host first, then the post, the request and the reply on the main queue
// ---------------------------------------------------------------------------------------------------------

TEST_F(NowPlayingTest, TheHostHandlesEachChangeFirstThenTheControllerAsksAndTheReplyAveragesLater) {
  id early = infoWithArtwork(solidPng({255, 0, 0}));
  // Taken before boot() so that a request caused by the early change would show in the count.
  size_t requests = media::requestCount();
  // Sent between loading the tweak and building the views: the hook already works, but no
  // controller has subscribed yet.
  boot({}, [&] { msg::setNowPlayingInfo(msg::sharedInstance(SBMediaController), early); });
  EXPECT_EQ(spies->takeEvents(), "host ") << "before the lock-screen view loads nobody listens";
  EXPECT_EQ(media::requestCount(), requests);
  // Draining shows that the early change was not merely postponed until the main queue ran.
  dispatch::main::drain();
  EXPECT_EQ(spies->takeEvents(), "");

  id info = infoWithArtwork(solidPng({0, 0, 255}));
  play(info);
  EXPECT_EQ(spies->takeEvents(), "host notify ") << "the reply does not run within the change";
  EXPECT_EQ(spies->lastHostArgument, info) << "the host got the argument itself";
  EXPECT_EQ(media::requestCount(), requests + 1);
  dispatch::main::drain();
  EXPECT_EQ(spies->takeEvents(), "average ");
  EXPECT_TRUE(spies->lastAveraging().hadPicture);
  EXPECT_EQ(spies->lastAveraging().alpha, 0.7);

  // Nil information has to travel the same path, or the tint of the last track would stay on the
  // panel after playback ends.
  play(nullptr);
  EXPECT_EQ(spies->lastHostArgument, nullptr);
  dispatch::main::drain();
  EXPECT_EQ(spies->takeEvents(), "host notify average ") << "nothing playing still posts and averages";
}

TEST_F(NowPlayingTest, WithTheOptionOffSinceStartChangesStillRequestAndAverageButNoPanelAppears) {
  boot();
  host.lock();
  dispatch::main::drain();
  auto before = lockSubviews();
  size_t requests = media::requestCount(), averages = spies->averageCount();
  // The last entry is nil information, so the loop covers two tracks and then nothing playing.
  for (const id& info :
       {infoWithArtwork(solidPng({255, 0, 0})), infoWithArtwork(solidPng({0, 255, 0})), id()}) {
    play(info);
    dispatch::main::drain();
  }
  // With the option off an appearance makes no panel and posts nothing, which is why the count
  // below is 3 and not 4.
  msg::viewWillAppear(host.dashBoard, true);
  dispatch::main::drain();
  EXPECT_EQ(media::requestCount(), requests + 3) << "one request per change, none per appearance";
  ASSERT_EQ(spies->averageCount(), averages + 3);
  for (size_t i = averages; i < averages + 3; ++i) EXPECT_EQ(spies->averagings[i].alpha, 0.7);
  EXPECT_EQ(msg::myBox(host.dashBoard), nullptr);
  auto after = lockSubviews();
  EXPECT_EQ(after.size(), before.size());
  // The count check above does not stop the test, so the smaller size bounds the loop when the
  // counts differ.
  for (size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    // Compares the colour objects themselves, so even assigning an equal new colour to one of the
    // views would fail.
    EXPECT_EQ(msg::backgroundColor(after[i]), msg::backgroundColor(before[i])) << "view " << i;
  }
}

TEST_F(NowPlayingTest, TurningTheOptionOffLaterKeepsTintingThePanelItMade) {
  boot({{"musiccolorenabled", true}});
  lockWithPanel();
  id made = panel();
  play(infoWithArtwork(solidPng({255, 0, 0})));
  dispatch::main::drain();
  expectNear(tint(), {1, 0, 0, 0.7}, 0.5 * k, "while on");

  changePreferences({{"musiccolorenabled", false}});
  msg::viewWillAppear(host.dashBoard, true);
  dispatch::main::drain();
  EXPECT_EQ(panel(), made) << "no new panel";
  EXPECT_EQ(msg::superview(made), msg::view(host.dashBoard)) << "the old one stays in the view";
  // Blue after red: a panel that had merely kept its old tint would fail the check that follows.
  play(infoWithArtwork(solidPng({0, 0, 255})));
  dispatch::main::drain();
  expectNear(tint(), {0, 0, 1, 0.7}, 0.5 * k, "after turning off");
}

// ---- What the panel shows
// ---------------------------------------------------------------------------------------------------------

TEST_F(NowPlayingTest, ThePanelTakesTheAverageColourOfTheArtworkAtSeventyPercent) {
  struct Case {
    const char* what;
    Bytes artwork;
    cg::RGBA expected;
    double tolerance;
  };
  // Pixels weigh by their alpha. A transparent half adds nothing, so half green stays pure green.
  // Alpha 85 is a third of 255, so red and blue weigh 1 to 1/3, giving 0.75 and 0.25. JPEG is
  // lossy, hence its wider tolerance.
  const Case cases[] = {
      {"a solid PNG", solidPng({200, 30, 90}), {200 * k, 30 * k, 90 * k, 0.7}, 0.5 * k},
      {"a PNG half red, half blue",
       cg::codec::encodePng(halves({255, 0, 0}, {0, 0, 255})),
       {0.5, 0, 0.5, 0.7},
       0.5 * k},
      {"a PNG half green, half transparent",
       cg::codec::encodePng(halves({0, 255, 0}, {255, 255, 255}, 255, 0)),
       {0, 1, 0, 0.7},
       0.5 * k},
      {"a PNG half opaque red, half blue at alpha 85 (a quarter of the weight)",
       cg::codec::encodePng(halves({255, 0, 0}, {0, 0, 255}, 255, 85)),
       {0.75, 0, 0.25, 0.7},
       0.5 * k},
      {"a black PNG", solidPng({0, 0, 0}), {0, 0, 0, 0.7}, 0.5 * k},
      {"a white PNG", solidPng({255, 255, 255}), {1, 1, 1, 0.7}, 0.5 * k},
      {"a solid JPEG",
       cg::codec::encodeJpeg(halves({40, 160, 220}, {40, 160, 220})),
       {40 * k, 160 * k, 220 * k, 0.7},
       3 * k},
  };
  boot({{"musiccolorenabled", true}});
  lockWithPanel();
  // One panel serves all cases, and each expected colour differs from the one before by more than
  // the tolerance, so a tint left over from the previous case fails.
  for (const Case& c : cases) {
    // An encoder that failed would give empty bytes, and the case would then test missing artwork
    // instead.
    ASSERT_FALSE(c.artwork.empty()) << c.what;
    play(infoWithArtwork(c.artwork));
    dispatch::main::drain();
    expectNear(tint(), c.expected, c.tolerance, c.what);
  }
}

TEST_F(NowPlayingTest, ArtworkThatGivesNoPictureAsksTheAveragingWithNoneAndClearsThePanel) {
  Bytes png = solidPng({10, 200, 10});
  Bytes jpeg = cg::codec::encodeJpeg(halves({10, 200, 10}, {10, 200, 10}));
  Bytes corrupt = png;
  corrupt[corrupt.size() / 2] ^= 0xFF;  // inside the image data: its checksum no longer holds
  Bytes noise(4096);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& byte : noise) byte = static_cast<uint8_t>(random());
  // The first eight bytes are the PNG signature, so the data passes for a PNG at first sight and
  // decoding has to fail on what follows.
  Bytes signatureThenNoise(png.begin(), png.begin() + 8);
  signatureThenNoise.insert(signatureThenNoise.end(), noise.begin(), noise.end());

  struct Case {
    const char* what;
    id info;
  };
  const Case cases[] = {
      {"nothing playing", nullptr},
      {"a track without artwork", infoWithArtwork(id())},
      {"artwork that is text", infoWithArtwork("cover.png"_ns)},
      {"artwork that is a number", infoWithArtwork(fnd::number(int64_t{42}))},
      {"zero-size artwork", infoWithArtwork(Bytes{})},
      {"a truncated PNG", infoWithArtwork(Bytes(png.begin(), png.begin() + png.size() / 2))},
      {"a PNG with a corrupt byte", infoWithArtwork(corrupt)},
      {"a truncated JPEG", infoWithArtwork(Bytes(jpeg.begin(), jpeg.begin() + 20))},
      {"random bytes", infoWithArtwork(noise)},
      {"a PNG signature, then random bytes", infoWithArtwork(signatureThenNoise)},
  };
  boot({{"musiccolorenabled", true}});
  lockWithPanel();
  id good = infoWithArtwork(png);
  for (const Case& c : cases) {
    // The panel is tinted again before each case; otherwise it would still be clear from the
    // previous one and the check for a cleared panel would prove nothing.
    play(good);
    dispatch::main::drain();
    ASSERT_TRUE(tint()) << c.what << ": tinted before";
    play(c.info);
    dispatch::main::drain();
    Averaging last = spies->lastAveraging();
    EXPECT_FALSE(last.hadPicture) << c.what;
    EXPECT_EQ(last.alpha, 0.7) << c.what;
    EXPECT_EQ(last.result, nullptr) << c.what;
    EXPECT_EQ(tint(), std::nullopt) << c.what << ": no colour clears the panel";
  }
  play(good);
  dispatch::main::drain();
  expectNear(tint(), {10 * k, 200 * k, 10 * k, 0.7}, 0.5 * k, "SpringBoard carries on afterwards");
}

TEST_F(NowPlayingTest, ThePanelTakesWhateverTheAveragingGivesForNoPicture) {
  // Its alpha is 0.4, not 0.7, so the final check also shows that the panel does not apply an
  // alpha of its own.
  id answer = msg::colorWithRed_green_blue_alpha(UIColor, 0.1, 0.2, 0.3, 0.4);
  // Set before boot(), so the reply to the first appearance is already answered with it.
  spies->answerWithoutPicture = answer;
  boot({{"musiccolorenabled", true}});
  lockWithPanel();
  play(infoWithArtwork(id()));
  dispatch::main::drain();
  EXPECT_EQ(msg::backgroundColor(panel()), answer);
}

// ---- Subscriptions, order and controllers that go away
// ---------------------------------------------------------------------------------------------------------

TEST_F(NowPlayingTest, ATwiceSubscribedControllerRequestsTwiceAndIsTintedTwice) {
  boot({{"musiccolorenabled", true}});
  // Loading the view again subscribes the same controller a second time, so from here on one post
  // arrives twice.
  host.reloadLockScreenView();
  size_t requests = media::requestCount(), averages = spies->averageCount();
  lockWithPanel();
  EXPECT_EQ(media::requestCount(), requests + 2) << "the appearance's post reaches both subscriptions";
  spies->takeEvents();
  play(infoWithArtwork(solidPng({255, 0, 0})));
  EXPECT_EQ(spies->takeEvents(), "host notify notify ");
  // Two requests from the appearance and two from this change make four.
  EXPECT_EQ(media::requestCount(), requests + 4);
  dispatch::main::drain();
  EXPECT_EQ(spies->takeEvents(), "average average ");
  ASSERT_EQ(spies->averageCount(), averages + 4);
  // Entries 0 and 1 after the baseline belong to the appearance; 2 and 3 are the replies to the
  // red artwork.
  EXPECT_TRUE(sameColour(spies->averagings[averages + 2].result, spies->averagings[averages + 3].result));
  expectNear(tint(), {1, 0, 0, 0.7}, 0.5 * k, "tinted");
}

TEST_F(NowPlayingTest, TwoQuickChangesLeaveThePanelWithTheColourOfTheLastReply) {
  struct Case {
    const char* what;
    Bytes first, second;
    std::optional<cg::RGBA> expected;
  };
  const Case cases[] = {
      {"red then blue", solidPng({255, 0, 0}), solidPng({0, 0, 255}), cg::RGBA{0, 0, 1, 0.7}},
      {"blue then red", solidPng({0, 0, 255}), solidPng({255, 0, 0}), cg::RGBA{1, 0, 0, 0.7}},
      {"red then empty artwork", solidPng({255, 0, 0}), Bytes{}, std::nullopt},
      {"empty artwork then green", Bytes{}, solidPng({0, 255, 0}), cg::RGBA{0, 1, 0, 0.7}},
  };
  boot({{"musiccolorenabled", true}});
  lockWithPanel();
  for (const Case& c : cases) {
    size_t averages = spies->averageCount();
    // Both changes go out before the queue runs, so two replies are waiting when it is drained.
    play(infoWithArtwork(c.first));
    play(infoWithArtwork(c.second));
    dispatch::main::drain();
    ASSERT_EQ(spies->averageCount(), averages + 2) << c.what << ": two replies";
    // For "red then empty artwork" the first reply must still have a picture, although the newer
    // information has none by then.
    EXPECT_EQ(spies->averagings[averages].hadPicture, !c.first.empty())
        << c.what << ": each reply reads its own";
    if (c.expected)
      expectNear(tint(), *c.expected, 0.5 * k, c.what);
    else
      EXPECT_EQ(tint(), std::nullopt) << c.what;
  }
}

TEST_F(NowPlayingTest, AReplyWhoseControllerHasGoneTouchesNothing) {
  boot({{"musiccolorenabled", true}});
  // Red artwork stays current, so the later replies have a real colour to give; without it the
  // orphan's missing colour would prove nothing.
  play(infoWithArtwork(solidPng({255, 0, 0})));
  dispatch::main::drain();
  size_t averages = spies->averageCount();

  id controller = msg::init(msg::alloc(SBDashBoardViewController));
  msg::view(controller);                  // subscribes it
  msg::viewWillAppear(controller, true);  // makes its panel and posts: both controllers ask
  // Held here so that the panel outlives its controller and can be inspected after the replies
  // have run.
  id orphan = msg::myBox(controller);
  ASSERT_NE(orphan, nullptr);
  objc::Weak<objc::Object> gone = controller;
  controller = nullptr;
  // Neither the subscription nor the waiting reply may hold a strong reference; if one did, the
  // reply would find the controller alive and the test would miss its case.
  ASSERT_EQ(gone.lock(), nullptr) << "nothing else keeps the controller alive";

  dispatch::main::drain();
  // One reply is for the host's controller and one for the vanished one, which still averages but
  // has nothing to tint.
  EXPECT_EQ(spies->averageCount(), averages + 2) << "both replies ran";
  EXPECT_EQ(msg::backgroundColor(orphan), nullptr) << "the gone controller's panel was not touched";
}

// ---- Threads
// ---------------------------------------------------------------------------------------------------------

// Changes come from several background threads while the main thread makes appearances and runs the replies.
TEST_F(NowPlayingTest, ChangesFromBackgroundThreadsWhileTheLockScreenAppearsEndWithTheLastReply) {
  ui::Screen::main()->configure(CGSizeMake(40, 80), 1.0);  // small pictures keep the appearances quick
  boot({{"musiccolorenabled", true}});
  lockWithPanel();
  const id infos[] = {infoWithArtwork(solidPng({255, 0, 0})), infoWithArtwork(solidPng({0, 0, 255})),
                      infoWithArtwork(id())};
  constexpr int kThreads = 4, kChanges = 25, kAppearances = 20;
  size_t requests = media::requestCount(), averages = spies->averageCount();

  // Holds the threads back until all have been created, so their changes overlap with one another
  // and with the appearances below.
  std::latch start(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.wait();
      // The offset by t keeps the threads on different information: thread 0 goes 0, 1, 2 while
      // thread 1 goes 1, 2, 0.
      for (int i = 0; i < kChanges; ++i) msg::setNowPlayingInfo(host.mediaController, infos[(t + i) % 3]);
    });
  start.count_down();
  for (int i = 0; i < kAppearances; ++i) {
    msg::viewWillAppear(host.dashBoard, true);
    dispatch::main::drain();
  }
  // All changes have to be in before the final appearance, or a later one could queue its reply
  // behind it.
  for (auto& thread : threads) thread.join();
  msg::viewWillAppear(host.dashBoard, true);  // its reply is the last one queued

  // 4 * 25 changes, 20 appearances and the final one make 121 replies.
  const size_t expected = kThreads * kChanges + kAppearances + 1;
  ASSERT_TRUE(dispatch::main::runUntil([&] { return spies->averageCount() == averages + expected; }, 30s))
      << spies->averageCount() - averages << " of " << expected << " replies";
  EXPECT_EQ(media::requestCount(), requests + expected);
  EXPECT_TRUE(sameColour(msg::backgroundColor(panel()), spies->lastAveraging().result));
  // The entries are read directly under the lock; calling averageCount() or lastAveraging() from
  // here on would lock the same mutex twice.
  std::lock_guard guard(spies->lock);
  for (size_t i = averages; i < spies->averagings.size(); ++i) EXPECT_EQ(spies->averagings[i].alpha, 0.7);
}

}  // namespace
