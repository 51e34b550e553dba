// The see-through lock screen: the overlay, the home-screen picture, the wallpaper picture and the unlock
// fade.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Settings.h"
#include "Tweak.h"
#include "cg/CoreGraphics.h"
#include "darwin/notify.h"
#include "device_fixture.h"
#include "foundation/objects.h"
#include "uikit/animation.h"
#include "uikit/views.h"

namespace {

using objc::id;
using objc::SEL;

// Runs the tweak's lock screen through the fixture's host and checks what the lock view then
// holds: the blur overlay, the home-screen and wallpaper pictures, the music panel and the unlock
// fade. A test boots first, with preferences stored beforehand where it needs them, then locks,
// unlocks or calls viewWillAppear and reads the controller's properties back. Presence is judged
// by superview, not by property, because the properties keep views that have been removed. Fades
// move on through dispatch::main::advance. `image` is null until boot() has looked it up.
class LockScreenTest : public DeviceTest {
 protected:
  // The tweak goes in before boot() can run, because the first load of the lock screen already has
  // to build the overlay.
  void SetUp() override {
    DeviceTest::SetUp();
    installTweak();
  }
  // Preferences are written before host.boot() so that the first load sees them. An empty
  // dictionary writes no file at all, which tests the absent file rather than an empty one.
  void boot(const plist::Dictionary& preferences = {}) {
    if (!preferences.empty()) writePreferences(preferences);
    host.boot();
    // This points at the tweak's own variable, so `*image` is the latest picture at each use; a
    // test that compares with an earlier one copies the id first.
    image = tweakSymbol<id>(vitreo::symbol::image.name);
  }
  ui::View* lockView() { return objc::cast<ui::View>(msg::view(host.dashBoard)).get(); }
  // A null view counts as not in the lock view, so a false answer alone does not prove that a view
  // ever existed.
  bool inLockView(const id& view) { return view && msg::superview(view).get() == lockView(); }
  // The subviews of the lock view back to front, as the names of the properties that hold them.
  std::string stack() {
    std::string names;
    for (ui::View* v : lockView()->subviews()) {
      id view(v);
      // Views are matched by identity with what the properties hold now. A replaced picture left
      // behind in the lock view would therefore appear as an extra "other" and break the expected
      // string.
      const char* name = view == msg::blur(host.dashBoard)                ? "overlay"
                         : view == msg::myBox(host.dashBoard)             ? "music"
                         : view == msg::myImageView(host.dashBoard)       ? "home"
                         : view == msg::snapshotImageView(host.dashBoard) ? "wallpaper"
                                                                          : "other";
      names += std::string(names.empty() ? "" : " ") + name;
    }
    return names;
  }
  // Gives null when the view has no background colour, which is how the tests tell an absent tint
  // from a present one.
  ui::Color* background(const id& view) { return objc::cast<ui::Color>(msg::backgroundColor(view)).get(); }
  id* image = nullptr;
};

TEST_F(LockScreenTest, ByDefaultTheOverlayIsADarkBlurBehindTheLockViewAndTallerThanTheScreen) {
  boot();
  id overlay = msg::blur(host.dashBoard);
  ASSERT_TRUE(inLockView(overlay));
  // The screen is 375 by 812 points, so the overlay reaches 15 points past its bottom edge.
  EXPECT_EQ(msg::frame(overlay), CGRectMake(0, 0, 375, 827));
  // A negative z position draws the overlay behind sibling layers left at 0, whatever their order
  // among the subviews.
  EXPECT_EQ(msg::zPosition(msg::layer(overlay)), -1.0);
  EXPECT_FLOAT_EQ(msg::alpha(overlay), 0.8f);
  EXPECT_EQ(msg::backgroundColor(overlay), nullptr) << "no tint by default";
  EXPECT_EQ(msg::image(overlay), nullptr) << "no home-screen picture existed yet";

  auto subviews = objc::cast<ui::View>(overlay)->subviews();
  ASSERT_EQ(subviews.size(), 1u);
  id blurView(subviews[0]);
  EXPECT_EQ(msg::frame(blurView), CGRectMake(0, 0, 950, 812));
  // 18 is 2 + 16, flexible width and flexible height, so the blur resizes with the overlay.
  EXPECT_EQ(msg::autoresizingMask(blurView), 18u);
  EXPECT_EQ(msg::style(msg::effect(blurView)), 2) << "dark by default";
}

// One boot serves all the cases. Keys that a case leaves out go back to their defaults: after the
// row with opacity 1.5, the next row expects 0.8 again.
TEST_F(LockScreenTest, StyleOpacityAndTintFollowTheSettingsAtLoad) {
  struct Case {
    const char* what;
    plist::Dictionary stored;
    int64_t style;
    double alpha;
    std::optional<cg::RGBA> tint;
  };
  // The last two rows differ on purpose. Text that does not parse as a colour gives no tint, while
  // a value that is not text counts as absent and gives the default colour, whose green of 187 /
  // 255 is BB in hex.
  const Case cases[] = {
      {"light blur", {{"darkblurenabled", false}}, 1, 0.8, std::nullopt},
      {"invisible", {{"blurslid", 0.0}}, 2, 0.0, std::nullopt},
      {"opaque", {{"blurslid", 1.0}}, 2, 1.0, std::nullopt},
      {"unclamped", {{"blurslid", 1.5}}, 2, 1.5, std::nullopt},
      {"tint off ignores the colour", {{"blurcolor", "#00FF00"}}, 2, 0.8, std::nullopt},
      {"tint without a colour", {{"customenabled", true}}, 2, 0.8, cg::RGBA{1, 187 / 255.0, 0, 1}},
      {"tint with a colour",
       {{"customenabled", true}, {"blurcolor", "#00FF00"}},
       2,
       0.8,
       cg::RGBA{0, 1, 0, 1}},
      {"unreadable colour text", {{"customenabled", true}, {"blurcolor", "orange"}}, 2, 0.8, std::nullopt},
      {"a number for the colour",
       {{"customenabled", true}, {"blurcolor", int64_t{7}}},
       2,
       0.8,
       cg::RGBA{1, 187 / 255.0, 0, 1}},
  };
  boot();
  for (const Case& c : cases) {
    changePreferences(c.stored);
    host.reloadLockScreenView();
    // The overlay is fetched again for each case, because a view load stores a new one in the
    // property.
    id overlay = msg::blur(host.dashBoard);
    id blurView(objc::cast<ui::View>(overlay)->subviews().at(0));
    EXPECT_EQ(msg::style(msg::effect(blurView)), c.style) << c.what;
    EXPECT_FLOAT_EQ(msg::alpha(overlay), c.alpha) << c.what;
    if (c.tint) {
      ASSERT_NE(background(overlay), nullptr) << c.what;
      EXPECT_EQ(background(overlay)->rgba(), *c.tint) << c.what;
    } else {
      EXPECT_EQ(background(overlay), nullptr) << c.what;
    }
  }
}

// Counts lookups of "blurcolor", to show the tint colour is read only while the tint is on.
int blurcolorLookups = 0;
// MSHookMessageEx stores the replaced implementation here. The signature has to match the
// method's: receiver, selector, then the two arguments.
id (*origObjectForKeyInDomain)(id, SEL, id, id);
// Hands each lookup on unchanged, so counting does not alter what the tweak reads.
id countingObjectForKeyInDomain(id self, SEL cmd, id key, id domain) {
  if (fnd::text(key) == "blurcolor") ++blurcolorLookups;
  return origObjectForKeyInDomain(self, cmd, key, domain);
}

TEST_F(LockScreenTest, TheTintColourIsNotReadWhileTheTintIsOff) {
  // Hooked before boot(), or a lookup made during the first load would go uncounted.
  MSHookMessageEx(NSUserDefaults, msg::objectForKey_inDomain.sel(), &countingObjectForKeyInDomain,
                  &origObjectForKeyInDomain);
  boot({{"blurcolor", "#00FF00"}});
  EXPECT_EQ(blurcolorLookups, 0);
  changePreferences({{"blurcolor", "#00FF00"}, {"customenabled", true}});
  host.reloadLockScreenView();
  // Exactly one lookup covers both the settings change and the new view load.
  EXPECT_EQ(blurcolorLookups, 1);
}

TEST_F(LockScreenTest, TheStackRunsWallpaperHomeOverlayMusicThenTheLockScreenOwnViews) {
  boot({{"musiccolorenabled", true}});
  host.lock();
  EXPECT_EQ(stack(), "wallpaper home overlay music other");
  EXPECT_EQ(msg::zPosition(msg::layer(msg::snapshotImageView(host.dashBoard))), -3.0);
  EXPECT_EQ(msg::zPosition(msg::layer(msg::myImageView(host.dashBoard))), -2.0);
  // The panel has the same z position as the overlay, -1, so between these two only the subview
  // order puts the music in front.
  EXPECT_EQ(msg::zPosition(msg::layer(msg::myBox(host.dashBoard))), -1.0);
}

// Only the two overlays are compared here. The double subscription in the name is shown by the
// music notification test, where one post after a reload is recorded twice.
TEST_F(LockScreenTest, ASecondViewLoadSubscribesTwiceAndKeepsTheOldOverlay) {
  boot();
  id first = msg::blur(host.dashBoard);
  id firstParent = msg::superview(first);
  host.reloadLockScreenView();
  id second = msg::blur(host.dashBoard);
  EXPECT_NE(first, second);
  EXPECT_EQ(msg::autoresizingMask(first), 18u) << "the previous overlay gets the mask";
  EXPECT_EQ(msg::superview(first), firstParent) << "and stays where it was";
  EXPECT_TRUE(inLockView(second));
}

TEST_F(LockScreenTest, TheHomeScreenPictureIsTheHomeScreenAtOnePixelPerPoint) {
  boot();
  host.lock();
  id picture = msg::myImageView(host.dashBoard);
  ASSERT_TRUE(inLockView(picture));
  EXPECT_EQ(msg::frame(picture), CGRectMake(0, 0, 375, 812));
  ASSERT_TRUE(*image);
  EXPECT_EQ(msg::image(picture), *image);
  EXPECT_EQ(msg::size(*image), CGSizeMake(375, 812));
  // At scale 1 a point is one pixel, which lets the checks below use view coordinates directly as
  // rows and columns.
  EXPECT_EQ(msg::scale(*image), 1.0) << "the screen's scale is not applied";

  // The first icon is drawn upright where the home screen has it: its plain border at the top, its rounded
  // corner transparent, nothing above it.
  id firstIconView(objc::cast<ui::View>(host.homeScreenView)->subviews().at(0));
  id firstIcon(objc::cast<ui::View>(firstIconView)->subviews().at(0));
  // A frame is relative to its superview, so the origin of the enclosing icon view is added to get
  // the icon's place on the home screen.
  CGRect icon = msg::frame(firstIcon);
  icon.origin.x += msg::frame(firstIconView).origin.x;
  icon.origin.y += msg::frame(firstIconView).origin.y;
  auto* tile = static_cast<const cg::Image*>(msg::CGImage(msg::image(firstIcon)));
  const uint8_t* own = tile->bitmap().row(9) + 4 * 90;  // 3 points down, 30 across, at the picture's scale 3
  auto* cgImage = static_cast<const cg::Image*>(msg::CGImage(*image));
  // The same spot as in the tile, 3 points down and 30 across, but without the factor of 3; each
  // pixel takes four bytes.
  const uint8_t* border = cgImage->bitmap().row(int(icon.origin.y) + 3) + 4 * (int(icon.origin.x) + 30);
  // The tolerance of 2 leaves room for rounding when a tile of three pixels per point is drawn at
  // one.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(border[k], own[k], 2) << "component " << k;
  EXPECT_EQ(border[3], 255);
  const uint8_t* corner = cgImage->bitmap().row(int(icon.origin.y)) + 4 * int(icon.origin.x);
  EXPECT_LT(corner[3], 64) << "the icon's corner is rounded off";
  // Five pixels above the icon's top edge, in the same column as the border sample; the fourth
  // byte is the alpha.
  const uint8_t* above = cgImage->bitmap().row(int(icon.origin.y) - 5) + 4 * (int(icon.origin.x) + 30);
  EXPECT_EQ(above[3], 0) << "where the home screen draws nothing the picture is transparent";
}

TEST_F(LockScreenTest, AFractionalViewSizeIsTruncatedForTheBitmap) {
  boot();
  // Set before the lock, since that is when the picture is taken.
  msg::setFrame(msg::view(host.dashBoard), CGRectMake(0, 0, 375.5, 812.5));
  host.lock();
  auto* cgImage = static_cast<const cg::Image*>(msg::CGImage(*image));
  EXPECT_EQ(cgImage->width(), 375);
  EXPECT_EQ(cgImage->height(), 812);
  // 1500 bytes a row: four for each of the 375 whole pixels, with no padding.
  EXPECT_EQ(cgImage->bitmap().bytesPerRow(), 4u * 375);
  EXPECT_EQ(msg::frame(msg::myImageView(host.dashBoard)), CGRectMake(0, 0, 375.5, 812.5));
}

TEST_F(LockScreenTest, TwoAppearancesLeaveExactlyTheNewerHomeScreenPicture) {
  boot();
  host.lock();
  id older = msg::myImageView(host.dashBoard);
  // host.lock() already brought one appearance, so this is the second, with no unlock in between.
  msg::viewWillAppear(host.dashBoard, true);
  id newer = msg::myImageView(host.dashBoard);
  EXPECT_NE(older, newer);
  EXPECT_FALSE(inLockView(older));
  EXPECT_TRUE(inLockView(newer));
  EXPECT_EQ(stack(), "wallpaper home overlay other");
}

TEST_F(LockScreenTest, AHomeScreenViewOutOfItsWindowGivesNoPictureAndKeepsTheLatest) {
  boot();
  host.lock();
  id kept = *image;
  // Out of its window the home screen cannot be pictured. The appearance still goes through its
  // clean-up, so the old picture view leaves while `*image` stays.
  msg::removeFromSuperview(host.homeScreenView);
  msg::viewWillAppear(host.dashBoard, true);
  EXPECT_EQ(*image, kept);
  EXPECT_FALSE(inLockView(msg::myImageView(host.dashBoard))) << "the previous picture is still removed";
}

// Sizes no bitmap can hold (infinite, huge, not a number) were once converted to pixel counts unchecked:
// undefined behaviour that clang's float-cast-overflow check catches.
TEST_F(LockScreenTest, AViewSizeNoBitmapCanHoldOpensNoContextAndKeepsTheLatestPicture) {
  boot();
  host.lock();
  const double inf = std::numeric_limits<double>::infinity();
  // Each size fails differently: no area, infinite, far too large, or not a number. 1e19 is finite
  // and would fit an unsigned 64-bit integer, but it exceeds the signed limit of about 9.22e18.
  for (CGSize size : {CGSizeMake(0, 812), CGSizeMake(inf, 812), CGSizeMake(375, 1e300),
                      CGSizeMake(1e19, 1e19), CGSizeMake(std::nan(""), 812)}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    id kept = *image;
    msg::setFrame(msg::view(host.dashBoard), CGRectMake(0, 0, size.width, size.height));
    msg::viewWillAppear(host.dashBoard, true);
    EXPECT_EQ(*image, kept);
    EXPECT_FALSE(inLockView(msg::myImageView(host.dashBoard)));
  }
}

TEST_F(LockScreenTest, TheMusicPanelIsReplacedEachAppearanceAndKeptWhenTheOptionGoesOff) {
  boot({{"musiccolorenabled", true}});
  host.lock();
  id first = msg::myBox(host.dashBoard);
  ASSERT_TRUE(inLockView(first));
  EXPECT_EQ(msg::frame(first), CGRectMake(0, 0, 950, 812));
  // With interaction off, UIKit's hit testing passes the panel over, so touches go to other views.
  EXPECT_FALSE(msg::isUserInteractionEnabled(first));
  EXPECT_EQ(msg::backgroundColor(first), nullptr);
  msg::viewWillAppear(host.dashBoard, true);
  id second = msg::myBox(host.dashBoard);
  EXPECT_FALSE(inLockView(first));
  EXPECT_TRUE(inLockView(second));

  // Turning the option off only stops new panels: the next appearance neither removes nor replaces
  // the one already there.
  changePreferences({{"musiccolorenabled", false}});
  msg::viewWillAppear(host.dashBoard, true);
  EXPECT_EQ(msg::myBox(host.dashBoard), second);
  EXPECT_TRUE(inLockView(second));
}

// Records the panel state at each post of the music notification.
std::string musicPosts;
void (*origMusicvitreo)(id, SEL, id);
// The state is noted before the original runs, so it is the state at the moment of the post. A
// superview tells a panel already added from one that is merely stored.
void recordingMusicvitreo(id self, SEL cmd, id note) {
  id panel = msg::myBox(self);
  musicPosts += panel ? (msg::superview(panel) ? "stored+added " : "stored ") : "none ";
  origMusicvitreo(self, cmd, note);
}

TEST_F(LockScreenTest, EachAppearancePostsTheMusicNotificationOnceAfterStoringThePanel) {
  boot({{"musiccolorenabled", true}});
  MSHookMessageEx(SBDashBoardViewController, msg::musicvitreo.sel(), &recordingMusicvitreo, &origMusicvitreo);
  host.lock();
  msg::viewWillAppear(host.dashBoard, true);
  // Two entries for two appearances, the lock's and the explicit one. A panel already in a view
  // would have read "stored+added".
  EXPECT_EQ(musicPosts, "stored stored ") << "posted before the new panel is added";
  musicPosts.clear();
  host.reloadLockScreenView();
  // One appearance makes one post, but the extra view load has added a second subscription, hence
  // two entries.
  msg::viewWillAppear(host.dashBoard, true);
  EXPECT_EQ(musicPosts, "stored stored ") << "twice subscribed: each post reaches it twice";
}

TEST_F(LockScreenTest, LockingReplacesTheWallpaperPictureAtTheScreenResolution) {
  boot();
  host.lock();
  id first = msg::snapshotImageView(host.dashBoard);
  ASSERT_TRUE(inLockView(first));
  id picture = msg::image(first);
  EXPECT_EQ(msg::size(picture), CGSizeMake(375, 812));
  // Three pixels per point, so 1125 by 2436 pixels, unlike the home-screen picture, which is taken
  // at scale 1.
  EXPECT_EQ(msg::scale(picture), 3.0);
  EXPECT_EQ(msg::frame(first), CGRectMake(0, 0, 375, 812));
  // The lock has already reported false once; repeating it has to replace the wallpaper picture,
  // not stack another on top.
  msg::setAuthenticated(host.dashBoard, false);
  EXPECT_FALSE(inLockView(first)) << "false twice: only the newer remains";
  EXPECT_TRUE(inLockView(msg::snapshotImageView(host.dashBoard)));
  EXPECT_EQ(stack(), "wallpaper home overlay other");
}

TEST_F(LockScreenTest, UnlockingRemovesTheWallpaperAtOnceAndFadesTheHomePictureOut) {
  boot();
  host.lock();
  id home = msg::myImageView(host.dashBoard), wallpaper = msg::snapshotImageView(host.dashBoard);
  host.unlock();
  EXPECT_FALSE(inLockView(wallpaper));
  EXPECT_TRUE(inLockView(home));
  // The view's alpha takes its final value as soon as the fade starts. What is on screen meanwhile
  // comes from presentedOpacity, checked next.
  EXPECT_EQ(msg::alpha(home), 0.0);
  dispatch::main::advance(0.1);
  EXPECT_GT(ui::animation::presentedOpacity(*objc::cast<ui::View>(home)->layer()), 0.0) << "still fading";
  EXPECT_TRUE(inLockView(home));
  // 0.2 seconds in all since the unlock. The fade is still running at 0.1 and its completion has
  // removed the picture by now.
  dispatch::main::advance(0.1);
  EXPECT_FALSE(inLockView(home));
  EXPECT_EQ(msg::myImageView(host.dashBoard), home) << "the properties keep the removed views";
  EXPECT_EQ(msg::snapshotImageView(host.dashBoard), wallpaper);
  EXPECT_EQ(stack(), "overlay other") << "the overlay stays";
}

TEST_F(LockScreenTest, AnUnlockWithoutPicturesFadesAndRemovesNothing) {
  boot();
  EXPECT_EQ(stack(), "overlay other");
  // No lock came before, so neither picture property has a view to fade or remove.
  host.unlock();
  dispatch::main::advance(0.3);
  EXPECT_EQ(stack(), "overlay other");
}

TEST_F(LockScreenTest, AFadeCutShortLeavesTheHomePictureAtAlphaZeroUntilTheNextAppearance) {
  boot();
  host.lock();
  id home = msg::myImageView(host.dashBoard);
  host.unlock();
  dispatch::main::advance(0.05);
  // Cut after 0.05 seconds, the fade does not remove its picture. The view stays, invisible at
  // alpha 0, until the next appearance clears it.
  ui::animation::cutAll();
  dispatch::main::advance(0.3);
  EXPECT_TRUE(inLockView(home));
  EXPECT_EQ(msg::alpha(home), 0.0);
  msg::viewWillAppear(host.dashBoard, true);
  EXPECT_FALSE(inLockView(home));
}

// Regression: a lock within the fade lost its fresh pictures when the fade's completion removed whatever the
// properties held by then.
TEST_F(LockScreenTest, AQuickRelockKeepsTheFreshPictures) {
  boot();
  host.lock();
  host.unlock();
  dispatch::main::advance(0.1);
  host.lock();
  id freshWallpaper = msg::snapshotImageView(host.dashBoard), freshHome = msg::myImageView(host.dashBoard);
  // This brings the time since the unlock to 0.3 seconds, past the end of the first fade, so its
  // completion has had its chance to remove the wrong views.
  dispatch::main::advance(0.2);
  EXPECT_TRUE(inLockView(freshWallpaper));
  EXPECT_TRUE(inLockView(freshHome));
  EXPECT_EQ(msg::alpha(freshHome), 1.0);
  EXPECT_EQ(stack(), "wallpaper home overlay other");
}

// Regression: each pending fade's completion kept the pictures it faded, the full-size wallpaper among them,
// so quick lock cycles with no time passing grew without bound.
TEST_F(LockScreenTest, AFadeStillRunningKeepsNoPictureThatWasReplaced) {
  boot();
  host.lock();
  // Weak references, so that the test itself does not keep the pictures alive; lock() gives null
  // once the object is freed.
  objc::Weak<objc::Object> home = msg::myImageView(host.dashBoard),
                           wallpaper = msg::snapshotImageView(host.dashBoard);
  host.unlock();
  // No time passes between the unlock and this lock, so the first fade is still pending when its
  // pictures are replaced.
  host.lock();
  EXPECT_EQ(home.lock(), nullptr) << "the replaced home picture is freed at once";
  EXPECT_EQ(wallpaper.lock(), nullptr) << "the replaced wallpaper picture is freed at once";
  host.unlock();
  // Counted just after an unlock, the same point at which each pass of the loop ends, so the two
  // counts can be compared exactly.
  auto before = liveObjects();
  for (int i = 0; i < 50; ++i) {
    host.lock();
    host.unlock();
  }
  EXPECT_EQ(liveObjects(), before);
}

TEST_F(LockScreenTest, AnEmptyWallpaperViewGivesNoWallpaperPicture) {
  boot();
  // An empty frame leaves nothing to picture. The home-screen picture does not depend on the
  // wallpaper and is still made.
  msg::setFrame(host.wallpaperView, CGRectMake(0, 0, 0, 0));
  host.lock();
  EXPECT_EQ(msg::snapshotImageView(host.dashBoard), nullptr);
  EXPECT_EQ(stack(), "home overlay other");
}

TEST_F(LockScreenTest, NothingAccumulatesOverManyLockCycles) {
  ui::Screen::main()->configure(CGSizeMake(40, 80), 1.0);  // small pictures keep a thousand cycles quick
  boot({{"musiccolorenabled", true}});
  auto cycle = [&](int times) {
    for (int i = 0; i < times; ++i) {
      host.lock();
      host.unlock();
      // 0.25 seconds outlasts the fade, so each cycle's completion has run before the next lock.
      dispatch::main::advance(0.25);
    }
  };
  // Ten cycles first, so that anything created once and then kept is already in the baseline.
  cycle(10);
  auto after10 = liveObjects();
  cycle(1000);
  EXPECT_EQ(liveObjects(), after10);
}

}  // namespace
