// NTFManager: the one shared instance, icon pictures with their fallbacks, and cached colours per mode handed
// to completions on the main queue.
#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NTFManager.h"
#include "Tweak.h"
#include "cg/codec.h"
#include "colour/NEPColorUtils.h"
#include "colour_of.h"
#include "device_fixture.h"
#include "foundation/objects.h"
#include "uikit/views.h"

namespace {

using namespace std::chrono_literals;
using objc::id;
using objc::SEL;

// ---- Spies on the colour operations: how often each ran and what it gave
// ---------------------------------------------------------------------------------------------------------

struct Computations {
  // Guards the counters and the list, which computations on the global queue update concurrently.
  std::mutex lock;
  int averages = 0, palettes = 0;
  // These are strong references: a freed colour's address could be reused by a new object, and
  // gave() would then report a match by mistake.
  std::vector<id> given;  // the colour each computation gave (the average, or the palette's primary)

  // Both numbers are read under one lock, so the pair belongs to a single moment.
  std::pair<int, int> counts() {
    std::lock_guard guard(lock);
    return {averages, palettes};
  }
  // Looks for the very object, not an equal colour, which is how the tests tell a copy from the
  // original. Nil results are skipped, so asking about nil gives false.
  bool gave(const id& colour) {
    std::lock_guard guard(lock);
    for (const id& c : given)
      if (c && c == colour) return true;
    return false;
  }
};
Computations* computations = new Computations();  // never destroyed: workers may report at exit

id (*realAverageColor)(id, SEL, id, double);
id spyAverageColor(id self, SEL cmd, id picture, double alpha) {
  // Computed before the lock is taken, so the spy does not force concurrent computations to run
  // one after another.
  id colour = realAverageColor(self, cmd, picture, alpha);
  std::lock_guard guard(computations->lock);
  ++computations->averages;
  computations->given.push_back(colour);
  return colour;
}
id (*realAverageColors)(id, SEL, id, double);
id spyAverageColors(id self, SEL cmd, id picture, double alpha) {
  id palette = realAverageColors(self, cmd, picture, alpha);
  // The palette itself never reaches a completion; its primary colour is the object to compare
  // with, so that is what gets recorded.
  id primary = msg::primary(palette);
  std::lock_guard guard(computations->lock);
  ++computations->palettes;
  computations->given.push_back(primary);
  return palette;
}

// ---- Pictures and colours
// ---------------------------------------------------------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};
cg::Bitmap solidBitmap(Rgb c, int size, uint8_t alpha = 255) {
  cg::Bitmap pixels(size, size);
  // Walks the buffer as consecutive groups of four bytes (red, green, blue, alpha), with the
  // channels premultiplied: 200 at alpha 128 is stored as 200 * 128 / 255 = 100.
  for (size_t i = 0; i < pixels.pixels.size(); i += 4) {
    pixels.pixels[i] = uint8_t(c.r * alpha / 255), pixels.pixels[i + 1] = uint8_t(c.g * alpha / 255);
    pixels.pixels[i + 2] = uint8_t(c.b * alpha / 255), pixels.pixels[i + 3] = alpha;
  }
  return pixels;
}
id picture(Rgb c, uint8_t alpha = 255) {
  return objc::make<ui::Image>(objc::make<cg::Image>(solidBitmap(c, 8, alpha)), 1.0);
}
// Ten columns: eight red, two blue; transparent throughout when `alpha` is 0. Its average and its dominant
// colour differ, which tells the two modes apart.
id mostlyRed(uint8_t alpha = 255) {
  // Eight of ten columns are red, so at full alpha the average is 0.8 red and 0.2 blue, while the
  // dominant colour is plain red.
  cg::Bitmap pixels = solidBitmap({255, 0, 0}, 10, alpha);
  for (int y = 0; y < 10; ++y)
    for (int x = 8; x < 10; ++x) {
      uint8_t* p = pixels.row(y) + 4 * x;
      // Green is already 0 and alpha already set by solidBitmap. Writing alpha as the blue value
      // is full blue premultiplied, and with alpha 0 it leaves the pixel empty.
      p[0] = 0, p[2] = alpha;
    }
  return objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels)), 1.0);
}
id colour(double r, double g, double b) {
  return msg::colorWithRed_green_blue_alpha(UIColor, r, g, b, 1.0);
}
const cg::PixelMemory& pixelsOf(const id& image) {
  // Shared result for nil, for objects that are not images and for images without pixels. Two such
  // inputs compare equal. Otherwise the reference points into the image, which has to outlive its
  // use.
  static const cg::PixelMemory none;
  auto picture = objc::cast<ui::Image>(image);
  return picture && picture->pixels() ? picture->pixels()->bitmap().pixels : none;
}

// ---- Completions: what each got, where and when
// ---------------------------------------------------------------------------------------------------------

struct Call {
  // Tells which request a completion belongs to, since completions need not arrive in the order of
  // the requests.
  int tag;
  id colour;
  // withinRequest is true if the completion ran before the requesting call had returned.
  bool onMain, withinRequest;
};

class NTFManagerTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    installTweak();
    // Both colour operations are class methods, so the hooks go on the metaclass.
    objc::Class utils = NEPColorUtils.get()->metaclass();
    MSHookMessageEx(utils, msg::averageColor_withAlpha.sel(), &spyAverageColor, &realAverageColor);
    MSHookMessageEx(utils, msg::averageColors_withAlpha.sel(), &spyAverageColors, &realAverageColors);
    ASSERT_TRUE(realAverageColor && realAverageColors);
  }
  void boot(const springboard::ClassSet& classes = {}) { host.boot(classes); }

  id manager() { return msg::sharedInstance(NTFManager); }
  // The cache is an array indexed by mode (0 average, 1 primary, 2 filled from outside), and each
  // element is a dictionary from bundle identifier to colour.
  id cache(int64_t mode) {
    return msg::objectAtIndex(msg::colorCache(manager()), static_cast<uint64_t>(mode));
  }
  // Nil when that mode has no entry for the identifier; entries of the other modes are not
  // consulted.
  id cached(int64_t mode, const char* identifier) {
    return msg::objectForKey(cache(mode), fnd::string(identifier));
  }
  // Writes straight into the manager's own dictionary, as other code sharing the cache could,
  // without going through a request.
  void putInCache(int64_t mode, const char* identifier, const id& colour) {
    msg::setObject_forKey(cache(mode), colour, fnd::string(identifier));
  }

  // Asks for a colour; the completion records `tag`.
  void request(const char* identifier, const id& image, int64_t mode, int tag = 0) {
    // A null pointer becomes a nil identifier, so that the refusal of such requests can be tested.
    id bundle = identifier ? fnd::string(identifier) : id();
    // Raised only while the call runs, so a completion that finds it set was called synchronously.
    withinRequest_ = true;
    // The completion captures the fixture, so it must not run after the test has ended; the tests
    // settle or wait for their calls first.
    msg::getDynamicColorForBundleIdentifier_withIconImage_mode_completion(
        manager(), bundle, image, mode, [this, tag](id colour) {
          Call call{tag, colour, dispatch::main::isMainThread(), withinRequest_.load()};
          std::lock_guard guard(lock_);
          calls_.push_back(call);
        });
    withinRequest_ = false;
  }
  std::vector<Call> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // Returns the record and empties it, so a following check sees only what came afterwards.
  std::vector<Call> takeCalls() {
    std::lock_guard guard(lock_);
    return std::exchange(calls_, {});
  }
  // Runs everything requested so far to its end: replies, computations and their store steps.
  static void settle() {
    dispatch::main::drain();
    // Computations send their store step back to the main queue, so the second drain has to come
    // after this wait; without it the completions of uncached requests would still be outstanding.
    dispatch::global::waitIdle();
    dispatch::main::drain();
  }
  // Counts the entries of all three modes, so a colour stored under the wrong mode shows up as
  // well.
  size_t cacheEntries() { return msg::count(cache(0)) + msg::count(cache(1)) + msg::count(cache(2)); }

 private:
  std::mutex lock_;
  std::vector<Call> calls_;
  // Atomic because a completion running on a wrong thread would read it while the main thread
  // writes it.
  std::atomic<bool> withinRequest_{false};
};

void expectColour(const id& actual, std::optional<cg::RGBA> expected, const std::string& what) {
  auto rgba = rgbaOf(actual);
  // Returns from this helper when only one side has a colour, so the reads below never touch an
  // empty optional.
  ASSERT_EQ(rgba.has_value(), expected.has_value()) << what;
  if (!expected) return;
  // The tolerance covers floating-point error only; a difference of one 8-bit step, about 0.004,
  // would fail.
  EXPECT_NEAR(rgba->r, expected->r, 1e-9) << what;
  EXPECT_NEAR(rgba->g, expected->g, 1e-9) << what;
  EXPECT_NEAR(rgba->b, expected->b, 1e-9) << what;
  EXPECT_NEAR(rgba->a, expected->a, 1e-9) << what;
}

// ---- The shared instance
// ---------------------------------------------------------------------------------------------------------

TEST_F(NTFManagerTest, EveryWayOfObtainingOneGivesTheSharedInstance) {
  boot();
  id shared = manager();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(msg::sharedInstance(NTFManager), shared);
  // alloc makes a fresh object, and init has to give it up and return the shared one instead.
  EXPECT_EQ(msg::init(msg::alloc(NTFManager)), shared);
  EXPECT_EQ(msg::new_(NTFManager), shared);
  EXPECT_EQ(objc::objc_getClass("NTFManager")->instanceCount(), 1u) << "the discarded receivers are gone";
}

TEST_F(NTFManagerTest, ConcurrentFirstCallersAllGetTheOneInstance) {
  boot();
  constexpr int kThreads = 8;
  // The count equals the number of threads, so none goes on until the last has arrived and the
  // first calls come as close together as possible.
  std::latch start(kThreads);
  // Sized beforehand so that each thread writes only its own element and the vector never
  // reallocates.
  std::vector<id> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Odd threads ask for the shared instance and even ones use new, so the two ways of
      // obtaining it race against each other.
      seen[t] = t % 2 ? msg::sharedInstance(NTFManager) : msg::new_(NTFManager);
    });
  for (auto& thread : threads) thread.join();
  for (const id& s : seen) EXPECT_EQ(s, seen[0]);
  // An instance handed out before its setup had finished, or set up twice, could show a count
  // other than three.
  EXPECT_EQ(msg::count(msg::colorCache(seen[0])), 3u) << "made once, completely";
}

TEST_F(NTFManagerTest, ANewInstanceHoldsThreeEmptyColourDictionariesAndNoIcons) {
  boot();
  id colorCache = msg::colorCache(manager());
  ASSERT_TRUE(msg::isKindOfClass(colorCache, NSMutableArray));
  ASSERT_EQ(msg::count(colorCache), 3u);
  for (uint64_t mode = 0; mode < 3; ++mode) {
    id dictionary = msg::objectAtIndex(colorCache, mode);
    EXPECT_TRUE(msg::isKindOfClass(dictionary, NSMutableDictionary)) << mode;
    EXPECT_EQ(msg::count(dictionary), 0u) << mode;
    // Three references to one dictionary would pass the checks above but mix the modes, so each is
    // compared with those before it.
    for (uint64_t other = 0; other < mode; ++other)
      EXPECT_NE(dictionary, msg::objectAtIndex(colorCache, other));
  }
  id iconStore = msg::iconStore(manager());
  EXPECT_TRUE(msg::isKindOfClass(iconStore, NSMutableDictionary));
  EXPECT_EQ(msg::count(iconStore), 0u);
  EXPECT_EQ(msg::lastArtworkColor(manager()), nullptr);

  id tint = colour(0.1, 0.2, 0.3);
  msg::setLastArtworkColor(manager(), tint);
  EXPECT_EQ(msg::lastArtworkColor(manager()), tint) << "a plain property";
}

// ---- Colours
// ---------------------------------------------------------------------------------------------------------

TEST_F(NTFManagerTest, ACachedColourComesLaterOnTheMainQueueAsACopyWithoutComputing) {
  boot();
  for (int64_t mode : {0, 1, 2}) {
    // The blue part depends on the mode (0.6, 0.7, 0.8), so an answer taken from another mode's
    // dictionary would not match.
    id stored = colour(0.2, 0.4, 0.6 + 0.1 * mode);
    putInCache(mode, "com.example.cached", stored);
    // The picture is red, unlike any stored colour, so a computed answer could not pass for the
    // cached one.
    request("com.example.cached", picture({255, 0, 0}), mode);
    EXPECT_TRUE(calls().empty()) << "mode " << mode << ": never within the call";
    // Draining the main queue is enough here: a cached answer does not go through the global
    // queue.
    dispatch::main::drain();
    auto got = takeCalls();
    ASSERT_EQ(got.size(), 1u) << "mode " << mode;
    EXPECT_TRUE(got[0].onMain) << "mode " << mode;
    EXPECT_FALSE(got[0].withinRequest) << "mode " << mode;
    EXPECT_NE(got[0].colour, stored) << "mode " << mode << ": a copy";
    EXPECT_EQ(rgbaOf(got[0].colour), rgbaOf(stored)) << "mode " << mode;
    EXPECT_EQ(cached(mode, "com.example.cached"), stored) << "mode " << mode << ": the cache keeps its own";
  }
  // Lets any stray computation or second completion finish, so that the empty record and the zero
  // counts mean something.
  settle();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(computations->counts(), std::pair(0, 0)) << "nothing computed";
}

TEST_F(NTFManagerTest, ANilPictureNeverCallsBackEvenWhenCached) {
  boot();
  for (int64_t mode : {0, 1, 2}) putInCache(mode, "com.example.cached", colour(1, 0, 0));
  // Each mode is asked with and without a cached entry, to show that the missing picture decides
  // before the cache is consulted.
  for (int64_t mode : {0, 1, 2}) {
    request("com.example.cached", nullptr, mode);
    request("com.example.uncached", nullptr, mode);
  }
  settle();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(computations->counts(), std::pair(0, 0));
  // The three entries are those put in above; the requests neither added nor removed one.
  EXPECT_EQ(cacheEntries(), 3u);
}

TEST_F(NTFManagerTest, ModeTwoAnswersOnlyFromWhatOthersPutInItsDictionary) {
  boot();
  request("com.example.two", picture({0, 255, 0}), 2);
  // Goes through both queues, since a computation started by mistake would show only after its
  // store step.
  settle();
  EXPECT_TRUE(calls().empty()) << "nothing there: no answer";
  EXPECT_EQ(computations->counts(), std::pair(0, 0)) << "and nothing computed";
  EXPECT_EQ(cacheEntries(), 0u);

  id outside = colour(0.5, 0.5, 0);
  putInCache(2, "com.example.two", outside);
  request("com.example.two", picture({0, 255, 0}), 2);
  settle();
  auto got = takeCalls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].colour, outside);
  EXPECT_EQ(rgbaOf(got[0].colour), rgbaOf(outside));
}

// A request for an uncached identifier computes on the global queue and stores on the main queue. Between the
// call and the store step another colour may be put into the cache: mode 0 hands that on, mode 1 replaces it.
TEST_F(NTFManagerTest, TheStoreStepFollowsTheMode) {
  // What mostlyRed() gives in each mode; blue appears only through the cache, so each colour in a
  // result tells where it came from.
  const cg::RGBA average{0.8, 0, 0.2, 1}, red{1, 0, 0, 1}, blue{0, 0, 1, 1};
  struct Case {
    const char* identifier;
    int64_t mode;
    bool transparent;                    // a picture with no colour: the computation gives none
    std::optional<cg::RGBA> meanwhile;   // put into the cache after the call, before the store step
    std::optional<cg::RGBA> completion;  // what the completion gets
    std::optional<cg::RGBA> entry;       // what the cache holds afterwards
  };
  // Mode 0 looks at the cache again when storing, so an entry that arrived meanwhile wins even if
  // nothing was computed. Mode 1 stores its own result regardless, and with no colour to store it
  // removes the entry, as in "primary.nothing.removes".
  const Case cases[] = {
      {"average.plain", 0, false, std::nullopt, average, average},
      {"average.meanwhile", 0, false, blue, blue, blue},
      {"average.nothing", 0, true, std::nullopt, std::nullopt, std::nullopt},
      {"average.nothing.meanwhile", 0, true, blue, blue, blue},
      {"primary.plain", 1, false, std::nullopt, red, red},
      {"primary.meanwhile", 1, false, blue, red, red},
      {"primary.nothing", 1, true, std::nullopt, std::nullopt, std::nullopt},
      {"primary.nothing.removes", 1, true, blue, std::nullopt, std::nullopt},
  };
  boot();
  for (const Case& c : cases) {
    // The counters run on through all the cases, so each case compares with its own starting
    // point.
    auto before = computations->counts();
    // Each row has its own identifier; a repeated one would be answered from the cache that an
    // earlier row filled.
    request(c.identifier, mostlyRed(c.transparent ? 0 : 255), c.mode);
    id meanwhile = c.meanwhile ? colour(c.meanwhile->r, c.meanwhile->g, c.meanwhile->b) : id();
    // This has to follow the request: put in earlier, the colour would be found at once and
    // nothing would be computed. The store step cannot overtake it, because it waits for the main
    // queue to run.
    if (meanwhile) putInCache(c.mode, c.identifier, meanwhile);
    EXPECT_TRUE(calls().empty()) << c.identifier;
    settle();

    auto after = computations->counts();
    EXPECT_EQ(after.first - before.first, c.mode == 0 ? 1 : 0) << c.identifier << ": averages";
    EXPECT_EQ(after.second - before.second, c.mode == 1 ? 1 : 0) << c.identifier << ": palettes";
    auto got = takeCalls();
    ASSERT_EQ(got.size(), 1u) << c.identifier;
    EXPECT_TRUE(got[0].onMain) << c.identifier;
    expectColour(got[0].colour, c.completion, std::string(c.identifier) + ": completion");
    id entry = cached(c.mode, c.identifier);
    expectColour(entry, c.entry, std::string(c.identifier) + ": entry");
    if (entry) {
      EXPECT_NE(got[0].colour, entry) << c.identifier << ": the completion gets its own copy";
    }
    // For rows without a colour both checks pass trivially, since gave() is false for nil.
    EXPECT_FALSE(computations->gave(got[0].colour)) << c.identifier << ": not the computed colour itself";
    EXPECT_FALSE(computations->gave(entry)) << c.identifier << ": the cache keeps a copy";
    if (c.meanwhile && c.mode == 0) {
      // The same object, not merely an equal colour: mode 0 must not even rewrite the entry.
      EXPECT_EQ(entry, meanwhile) << c.identifier << ": left in place";
    }
  }
}

TEST_F(NTFManagerTest, TwoAverageRequestsBothComputeAndBothGetTheFirstStoredColour) {
  boot();
  request("com.example.app", picture({255, 0, 0}), NTFColorModeAverage, 1);
  // The first request has not stored anything yet, because the main queue has not run, so this one
  // misses the cache as well.
  request("com.example.app", picture({0, 0, 255}), NTFColorModeAverage, 2);
  settle();
  EXPECT_EQ(computations->counts(), std::pair(2, 0));
  auto got = takeCalls();
  ASSERT_EQ(got.size(), 2u);
  id entry = cached(0, "com.example.app");
  ASSERT_NE(entry, nullptr);
  auto stored = rgbaOf(entry);
  // The two computations run concurrently, so either may store first; the test accepts both
  // outcomes but requires one colour throughout.
  EXPECT_TRUE(stored == cg::RGBA({1, 0, 0, 1}) || stored == cg::RGBA({0, 0, 1, 1}))
      << "one of the two computed colours";
  for (const Call& call : got) {
    EXPECT_EQ(rgbaOf(call.colour), stored) << "request " << call.tag;
    EXPECT_NE(call.colour, entry) << "request " << call.tag;
  }
  EXPECT_NE(got[0].colour, got[1].colour) << "each completion gets its own copy";
}

TEST_F(NTFManagerTest, TwoPrimaryRequestsEachGetTheirOwnColourAndTheCacheKeepsTheLastStored) {
  boot();
  // Keyed by the request's tag, as the completions may arrive in either order.
  const std::map<int, cg::RGBA> expected{{1, {1, 0, 0, 1}}, {2, {0, 0, 1, 1}}};
  request("com.example.app", picture({255, 0, 0}), NTFColorModePrimary, 1);
  request("com.example.app", picture({0, 0, 255}), NTFColorModePrimary, 2);
  settle();
  EXPECT_EQ(computations->counts(), std::pair(0, 2));
  auto got = takeCalls();
  ASSERT_EQ(got.size(), 2u);
  for (const Call& call : got)
    EXPECT_EQ(rgbaOf(call.colour), expected.at(call.tag)) << "request " << call.tag;
  // Storing and completing belong to the same step on the main queue, so the last completion
  // recorded goes with the last colour stored.
  EXPECT_EQ(rgbaOf(cached(1, "com.example.app")), rgbaOf(got.back().colour))
      << "the store step that ran last";
}

TEST_F(NTFManagerTest, RequestsOutsideTheModesOrWithoutAnIdentifierAreRefused) {
  boot();
  // Only 0 to 2 are modes. The extreme values catch a range check made after narrowing: the low 32
  // bits of INT64_MIN are 0, which would pass for a valid mode.
  for (int64_t mode : {int64_t{-1}, int64_t{3}, int64_t{1000}, INT64_MIN, INT64_MAX})
    request("com.example.app", picture({255, 0, 0}), mode);
  for (int64_t mode : {0, 1, 2}) request(nullptr, picture({255, 0, 0}), mode);
  settle();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(computations->counts(), std::pair(0, 0));
  EXPECT_EQ(cacheEntries(), 0u);
  // Still three dictionaries: a mode past the end must not make the array grow.
  EXPECT_EQ(msg::count(msg::colorCache(manager())), 3u);
}

// Its stores belong to the main thread: debug and sanitizer builds stop a request made from another one.
TEST_F(NTFManagerTest, RequestsOffTheMainThreadStopTheProgram) {
#ifndef VITREO_THREAD_CHECKS
  GTEST_SKIP() << "thread checks are on in debug and sanitizer builds only";
#else
  // In this style the child process starts the test afresh instead of continuing from a fork,
  // which matters in a program that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boot();
  // Made on the main thread beforehand, so the calls below are the manager's only work on the
  // other thread.
  id app = msg::stringWithUTF8String(NSString, "com.example.app");
  EXPECT_DEATH(std::thread([&] { msg::getIcon(manager(), app); }).join(),
               "getIcon.* called off the main thread");
  EXPECT_DEATH(std::thread([&] {
                 // Identifier, picture and mode are all valid, so the thread is the only reason
                 // for this request to stop.
                 msg::getDynamicColorForBundleIdentifier_withIconImage_mode_completion(
                     manager(), app, picture({255, 0, 0}), 1, [](id) {});
               }).join(),
               "getDynamicColor.* called off the main thread");
#endif
}

// Many requests at once: the computations run concurrently on the global queue, the stores and completions on
// the main queue (for ThreadSanitizer).
TEST_F(NTFManagerTest, ManyRequestsAtOnceAllCompleteOnTheMainQueueAndAgreeWithTheCache) {
  boot();
  // 16 apps, 3 rounds and 2 modes make 96 requests, 48 for each mode.
  constexpr int kApps = 16, kEach = 3;
  std::vector<std::string> apps;
  for (int a = 0; a < kApps; ++a) apps.push_back("com.example.app" + std::to_string(a));
  int tag = 0;
  for (int round = 0; round < kEach; ++round)
    for (int a = 0; a < kApps; ++a)
      for (int64_t mode : {0, 1}) {
        // The largest shade is 40 * 2 + 7 * 15 = 185, so nothing wraps. An app's three rounds lie
        // 40 apart, which keeps its colours distinguishable.
        uint8_t shade = static_cast<uint8_t>(40 * round + 7 * a);
        request(apps[a].c_str(), picture({shade, uint8_t(255 - shade), uint8_t(mode * 200)}), mode, tag++);
      }
  const size_t total = size_t{kApps} * kEach * 2;
  // The main queue first runs here, so no store step can come before the last request, and all 96
  // miss the cache.
  ASSERT_TRUE(dispatch::main::runUntil([&] { return calls().size() == total; }, 30s))
      << calls().size() << " of " << total;
  EXPECT_EQ(computations->counts(), std::pair(kApps * kEach, kApps * kEach));

  auto got = takeCalls();
  std::map<std::pair<int, int64_t>, std::vector<id>> byAppAndMode;
  for (const Call& call : got) {
    EXPECT_TRUE(call.onMain);
    EXPECT_FALSE(call.withinRequest);
    // Undoes the numbering of the loops above, where mode changes fastest and app next: tag 37
    // gives 37 / 2 = 18, 18 % 16 = app 2, and 37 % 2 = mode 1.
    int app = (call.tag / 2) % kApps;
    byAppAndMode[{app, call.tag % 2}].push_back(call.colour);
  }
  for (int a = 0; a < kApps; ++a) {
    for (const id& c : byAppAndMode[{a, 0}])
      EXPECT_EQ(rgbaOf(c), rgbaOf(cached(0, apps[a].c_str()))) << apps[a] << ": the first stored average";
    // The record is in completion order, so back() is the primary colour stored last for this app.
    EXPECT_EQ(rgbaOf(byAppAndMode[{a, 1}].back()), rgbaOf(cached(1, apps[a].c_str())))
        << apps[a] << ": the last stored primary";
  }

  // The new picture has a colour no earlier request used; the unchanged counts below show that it
  // was never looked at.
  for (int a = 0; a < kApps; ++a)
    for (int64_t mode : {0, 1}) request(apps[a].c_str(), picture({1, 2, 3}), mode);
  ASSERT_TRUE(dispatch::main::runUntil([&] { return calls().size() == size_t{kApps} * 2; }, 30s));
  EXPECT_EQ(computations->counts(), std::pair(kApps * kEach, kApps * kEach)) << "now all from the cache";
}

// ---- Icons
// ---------------------------------------------------------------------------------------------------------

const springboard::App& sampleApp(const std::string& bundleIdentifier) {
  for (const auto& app : springboard::sampleApps())
    if (app.bundleIdentifier == bundleIdentifier) return app;
  // A misspelt identifier stops the test here instead of comparing against some other app's icon.
  throw std::logic_error("no sample app " + bundleIdentifier);
}

TEST_F(NTFManagerTest, AKnownApplicationsIconIsReturnedAndFromThenOnTheStoredCopy) {
  boot();
  id music = "com.apple.Music"_ns;
  id first = msg::getIcon(manager(), music);
  ASSERT_NE(first, nullptr);
  // Compared by pixels against the sample app's picture at scale 3, since the manager need not
  // return the same object.
  EXPECT_EQ(pixelsOf(first), pixelsOf(springboard::iconPicture(sampleApp("com.apple.Music"), 3.0)));
  EXPECT_EQ(msg::scale(first), 3.0);

  id stored = msg::objectForKey(msg::iconStore(manager()), music);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, first) << "the store keeps a copy";
  EXPECT_EQ(pixelsOf(stored), pixelsOf(first));
  EXPECT_EQ(msg::scale(stored), msg::scale(first));
  // The first call gave the original picture; from the second on, callers get the stored object
  // itself.
  EXPECT_EQ(msg::getIcon(manager(), music), stored);
  EXPECT_EQ(msg::getIcon(manager(), "com.apple.Music"_ns), stored) << "found by value, not by the key object";
  EXPECT_EQ(msg::count(msg::iconStore(manager())), 1u);
}

TEST_F(NTFManagerTest, AnUnknownApplicationGetsTheSettingsIconStoredUnderItsOwnIdentifier) {
  boot();
  id unknown = "com.example.unknown"_ns;
  id icon = msg::getIcon(manager(), unknown);
  // The Settings icon is the fallback when the asked application has none of its own.
  EXPECT_EQ(pixelsOf(icon), pixelsOf(springboard::iconPicture(sampleApp("com.apple.Preferences"), 3.0)));
  id store = msg::iconStore(manager());
  id stored = msg::objectForKey(store, unknown);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, icon);
  EXPECT_EQ(msg::objectForKey(store, "com.apple.Preferences"_ns), nullptr)
      << "stored only under the asked id";
  EXPECT_EQ(msg::count(store), 1u);
  // Found under its own identifier this time, so the fallback is not gone through again.
  EXPECT_EQ(msg::getIcon(manager(), unknown), stored);
}

TEST_F(NTFManagerTest, WithoutAnIconControllerUIKitDecidesAndAFailureStoresNothing) {
  // Leaves SBIconController out, so that source and its Settings fallback are both unavailable and
  // only the picture UIKit finds for the bundle remains.
  boot(springboard::ClassSet{.iconController = false});
  ASSERT_EQ(objc::objc_getClass("SBIconController"), nullptr);
  auto writeIcon = [](const std::string& bundle, Rgb c) {
    // hostPath maps the device path to a place the test can write to; the application's folder has
    // to exist before the picture is written.
    auto file = device::hostPath("/Applications/" + bundle + ".app/AppIcon60x60@3x.png");
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(cg::codec::writePng(file, solidBitmap(c, 180)));
  };
  writeIcon("com.example.installed", {20, 120, 220});

  id installed = msg::getIcon(manager(), "com.example.installed"_ns);
  // 180 pixels at the @3x scale of the file name make 60 points.
  EXPECT_EQ(msg::size(installed), CGSizeMake(60, 60));
  EXPECT_EQ(msg::scale(installed), 3.0);
  EXPECT_EQ(pixelsOf(installed), solidBitmap({20, 120, 220}, 180).pixels);
  id stored = msg::objectForKey(msg::iconStore(manager()), "com.example.installed"_ns);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, installed);
  EXPECT_EQ(msg::getIcon(manager(), "com.example.installed"_ns), stored);

  // None of these has an icon file here. Music and Settings have icons elsewhere in the tests, but
  // those come from the icon controller, which this boot lacks.
  for (const char* bundle : {"com.example.missing", "com.apple.Music", "com.apple.Preferences"}) {
    id empty = msg::getIcon(manager(), fnd::string(bundle));
    ASSERT_NE(empty, nullptr) << bundle << ": never nil";
    EXPECT_TRUE(msg::isKindOfClass(empty, UIImage)) << bundle;
    EXPECT_EQ(msg::size(empty), CGSizeMake(0, 0)) << bundle << ": an empty picture";
    // Storing the empty picture would make one failed lookup permanent, as later calls are
    // answered from the store.
    EXPECT_EQ(msg::objectForKey(msg::iconStore(manager()), fnd::string(bundle)), nullptr) << bundle;
  }
  EXPECT_EQ(msg::count(msg::iconStore(manager())), 1u);

  // The icon turns up only after a lookup has failed, as when an application is installed later.
  writeIcon("com.example.missing", {200, 0, 0});
  id late = msg::getIcon(manager(), "com.example.missing"_ns);
  EXPECT_EQ(pixelsOf(late), solidBitmap({200, 0, 0}, 180).pixels) << "the sources are tried again";
  EXPECT_NE(msg::objectForKey(msg::iconStore(manager()), "com.example.missing"_ns), nullptr);
}

}  // namespace
