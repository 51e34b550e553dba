// SpringBoard's own screens and the unlock's dismissal, without any tweak loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_root.h"
#include "dispatch/device_clock.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "springboard/SpringBoard.h"
#include "springboard/host.h"
#include "uikit/label.h"
#include "uikit/touch.h"
#include "uikit/views.h"

namespace {

using objc::id;

// Boots a SpringBoard host and checks its lock screen, home screen and status bar through what
// they show: label texts, frames and the screen's list of windows. Time moves only when a test
// advances the main queue, which drives both the minute updates and the lock screen's slide, so
// positions can be checked at exact moments. Touches are sent to the screen by point, as a finger
// would. Most tests lock the host first, since a dismissal needs a lock screen to dismiss.
class ScreensTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    // The base comes first, so that the host boots on the device root it prepares.
    DeviceRootTest::SetUp();
    host.boot();
  }

  // The labels of a view tree, back to front.
  static std::vector<ui::Label*> labels(ui::View* view) {
    // The view itself goes before its subviews, each followed by its own subtree; the tests that
    // pick a label by index rely on this order.
    std::vector<ui::Label*> found;
    if (auto* label = dynamic_cast<ui::Label*>(view)) found.push_back(label);
    for (ui::View* sub : view->subviews())
      for (ui::Label* l : labels(sub)) found.push_back(l);
    return found;
  }
  static std::vector<std::string> texts(const id& view) {
    std::vector<std::string> out;
    // A label without text gives an empty string, so the texts keep the same indexes as the
    // labels.
    for (ui::Label* l : labels(objc::cast<ui::View>(view).get()))
      out.push_back(fnd::text(l->text()).value_or(""));
    return out;
  }
  // Shown means listed among the screen's windows, wherever the window's frame is: a lock screen
  // half slid away still counts.
  bool shown(const id& window) {
    for (ui::Window* w : ui::Screen::main()->windows())
      if (w == window.get()) return true;
    return false;
  }
  // 0 when the lock screen is in place, negative as it moves up.
  double lockOffset() { return msg::frame(host.lockWindow).origin.y; }

  springboard::Host host;
};

TEST_F(ScreensTest, TheLockScreenShowsTheTimeAndDateOverItsButtons) {
  // The whole list is compared, so an extra label or another order fails too, and the indexes 0
  // and 1 below are the time and the date.
  EXPECT_EQ(texts(host.lockScreenContent),
            (std::vector<std::string>{"09:41", "Friday, 18 December", "Swipe up to open"}));
  auto all = labels(objc::cast<ui::View>(host.lockScreenContent).get());
  CGRect time = all[0]->frame(), date = all[1]->frame();
  EXPECT_GE(date.origin.y, time.origin.y + time.size.height - 4) << "the date under the large time";
  EXPECT_GE(time.origin.y, 44) << "below the status bar";
  EXPECT_EQ(texts(host.statusBarWindow), std::vector<std::string>{"09:41"}) << "the status bar's, once";
  EXPECT_EQ(msg::zPosition(msg::layer(host.lockScreenContent)), 0.0);
  EXPECT_EQ(msg::superview(host.lockScreenContent), msg::view(host.dashBoard));
}

TEST_F(ScreensTest, TheHomeScreenNamesEachIconOfTheGridUnderIt) {
  auto* home = objc::cast<ui::View>(host.homeScreenView).get();
  int named = 0;
  for (ui::View* iconView : home->subviews()) {
    auto parts = iconView->subviews();
    // An icon of the grid is a view with exactly two subviews, the image and then the label. Other
    // views leave both pointers null and are skipped below.
    auto* icon = parts.size() == 2 ? dynamic_cast<ui::ImageView*>(parts[0]) : nullptr;
    auto* label = parts.size() == 2 ? dynamic_cast<ui::Label*>(parts[1]) : nullptr;
    if (!label || !icon || !icon->image() || icon->image()->size().width != 60) continue;
    ++named;
    CGRect f = icon->frame(), l = label->frame();
    EXPECT_EQ(f.size.height, 60);
    EXPECT_DOUBLE_EQ(l.origin.x + l.size.width / 2, f.origin.x + f.size.width / 2)
        << "centred under its icon";
    EXPECT_GE(l.origin.y, f.origin.y + f.size.height);
    EXPECT_LE(l.origin.y, f.origin.y + f.size.height + 8);
  }
  // The loop passes over views of another shape without failing, so this count is what catches an
  // icon that lost its label or changed its size.
  EXPECT_EQ(named, 20) << "every icon but the dock's four";
  auto names = texts(host.homeScreenView);
  EXPECT_NE(std::find(names.begin(), names.end(), "Settings"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "09:41"), names.end())
      << "the status bar lies over the home screen, not in it";
}

TEST_F(ScreensTest, TheMinuteRollsOverOnEveryClockFace) {
  host.lock();
  // The clock starts at 09:41:00, so 59.9 seconds later the minute has not turned yet; the next
  // 0.1 completes it.
  dispatch::main::advance(59.9);
  EXPECT_EQ(texts(host.lockScreenContent)[0], "09:41");
  dispatch::main::advance(0.1);
  EXPECT_EQ(texts(host.lockScreenContent)[0], "09:42");
  EXPECT_EQ(texts(host.statusBarWindow)[0], "09:42");

  dispatch::device_clock::set(*dispatch::device_clock::parse("2026-12-18T23:59"));
  // Tells the host that the time was set; the faces must then show 23:59 at once, with no advance
  // in between.
  host.clockChanged();
  EXPECT_EQ(texts(host.lockScreenContent)[0], "23:59");
  dispatch::main::advance(60);
  EXPECT_EQ(texts(host.lockScreenContent)[1], "Saturday, 19 December");
  EXPECT_EQ(texts(host.lockScreenContent)[0], "00:00");
  EXPECT_EQ(texts(host.statusBarWindow)[0], "00:00");
  // The update that was waiting before the clock was set must be gone, or two would be pending
  // here.
  EXPECT_EQ(dispatch::main::pendingCount(), 1u) << "one round of updates, not one per setting";
}

TEST_F(ScreensTest, UnlockingSlidesTheLockScreenUpAndEndsOnTheHomeScreen) {
  host.lock();
  EXPECT_TRUE(shown(host.lockWindow));
  EXPECT_FALSE(shown(host.homeWindow)) << "the home screen is not drawn while locked";
  EXPECT_TRUE(host.isLocked());
  host.unlock();
  EXPECT_FALSE(host.isLocked());
  EXPECT_TRUE(shown(host.homeWindow)) << "uncovered as the lock screen leaves";
  double height = ui::Screen::main()->bounds().size.height;
  std::vector<double> offsets;
  for (int i = 0; i < 3; ++i) {
    dispatch::main::advance(0.1);
    // Negated, so that the distance moved up is positive; the samples fall 0.1, 0.2 and 0.3
    // seconds into the slide.
    offsets.push_back(-lockOffset());
  }
  // An even slide of 0.4 seconds would have covered a quarter of the height after 0.1 seconds and
  // half after 0.2.
  EXPECT_GT(offsets[0], 0.25 * height) << "ease out: faster than even at first";
  EXPECT_GT(offsets[1], 0.5 * height);
  EXPECT_GT(offsets[1], offsets[0]);
  EXPECT_GT(offsets[2], offsets[1]);
  EXPECT_LT(offsets[2], height);
  EXPECT_LT(offsets[2] - offsets[1], offsets[0]) << "and slower at the end";
  EXPECT_TRUE(shown(host.lockWindow));
  // This brings the slide to 0.399 seconds, just short of its end.
  dispatch::main::advance(0.099);
  EXPECT_TRUE(shown(host.lockWindow)) << "the dismissal takes 0.4 s";
  dispatch::main::advance(0.001);
  EXPECT_FALSE(shown(host.lockWindow));
  EXPECT_EQ(lockOffset(), 0.0) << "put back in place for the next lock";
  EXPECT_TRUE(shown(host.homeWindow));
  EXPECT_EQ(dispatch::main::pendingCount(), 1u) << "only the clock's next minute waits";
}

TEST_F(ScreensTest, ALockDuringTheDismissalBringsTheLockScreenBackAtOnce) {
  host.lock();
  host.unlock();
  // Halfway through the dismissal, so the window is really out of place when the second lock
  // comes.
  dispatch::main::advance(0.2);
  ASSERT_LT(lockOffset(), 0.0);
  host.lock();
  EXPECT_EQ(lockOffset(), 0.0);
  EXPECT_TRUE(shown(host.lockWindow));
  EXPECT_FALSE(shown(host.homeWindow));
  // Well past the 0.4 seconds the first dismissal would have taken: a step or an ending still
  // queued would show here.
  dispatch::main::advance(1.0);
  EXPECT_EQ(lockOffset(), 0.0) << "the stopped dismissal moves nothing more";
  EXPECT_TRUE(shown(host.lockWindow));
  EXPECT_TRUE(host.isLocked());

  host.unlock();
  dispatch::main::advance(0.4);
  EXPECT_FALSE(shown(host.lockWindow)) << "a later unlock dismisses it again";
}

TEST_F(ScreensTest, ADismissalThatEndsUnauthenticatedLeavesTheLockScreenInPlace) {
  host.lock();
  host.unlock();
  dispatch::main::advance(0.2);
  // Taken back after the unlock has begun: the end of the slide must go by the state at that
  // moment, not by the one it started with.
  msg::setAuthenticated(host.dashBoard, false);
  dispatch::main::advance(0.2);
  EXPECT_TRUE(shown(host.lockWindow));
  EXPECT_EQ(lockOffset(), 0.0);
}

TEST_F(ScreensTest, UnlockingWithoutALockScreenMovesNothing) {
  // The host has booted but was not locked, so there is no lock window on the screen to slide
  // away.
  host.unlock();
  EXPECT_FALSE(shown(host.lockWindow));
  EXPECT_TRUE(shown(host.homeWindow));
  EXPECT_EQ(dispatch::main::pendingCount(), 1u) << "no dismissal, only the clock";
}

// A finger on the lock screen: it follows an upward drag; let go past a third of the height (270.7 points) or
// faster than 1000 points a second up, the device unlocks and the lock screen slides away, else it springs
// back into place, still locked.
TEST_F(ScreensTest, TheLockScreenFollowsAnUpwardDragAndUnlocksPastAThirdOrWhenFlicked) {
  struct Case {
    // dy is the finger's movement in points, negative upward, made over seconds; heldStill is the
    // pause before it lifts.
    double dy, seconds, heldStill;
    bool unlocks;
  } cases[] = {
      {-200, 1.0, 0, false},    // 200 points a second, short of a third
      {-280, 1.0, 0, true},     // past a third
      {-100, 0.05, 0, true},    // flicked at 2000 points a second
      {-250, 0.5, 0.2, false},  // held still before letting go: no speed
      {-290, 0.5, 0.2, true},   // held still, but past a third
      {150, 0.3, 0, false},     // downward: it stays in place
  };
  for (const Case& c : cases) {
    host.lock();
    ASSERT_TRUE(ui::touches::down({187, 600}));
    ui::touches::moveOver({187, 600 + c.dy}, c.seconds);
    // The window follows the finger point for point upward, and min keeps it at 0 for the downward
    // row.
    EXPECT_EQ(lockOffset(), std::min(0.0, c.dy)) << "held after " << c.dy;
    EXPECT_TRUE(host.isLocked());
    // The pause makes the finger's speed lapse, so only the distance decides: 250 points fall
    // short of 270.7, 290 do not.
    dispatch::main::advance(c.heldStill);
    ui::touches::up();
    // The lock state is settled as the finger lifts, before any time passes; the windows are
    // checked only after the slide has had time to end.
    EXPECT_EQ(host.isLocked(), !c.unlocks) << "let go after " << c.dy << " in " << c.seconds << " s";
    dispatch::main::advance(0.5);
    EXPECT_EQ(shown(host.lockWindow), !c.unlocks) << c.dy;
    EXPECT_EQ(lockOffset(), 0.0) << "in place, shown or not";
    EXPECT_EQ(shown(host.homeWindow), c.unlocks) << "the home screen hidden again behind the lock screen";
  }
}

TEST_F(ScreensTest, AFlickedLockScreenLeavesAtTheFingersSpeed) {
  host.lock();
  ASSERT_TRUE(ui::touches::down({187, 700}));
  ui::touches::moveOver({187, 400}, 0.05);  // 6000 points a second
  ui::touches::up();
  // The slide should end after about 0.147 seconds, so 0.14 is just before it and the further 0.02
  // just past it.
  dispatch::main::advance(0.14);
  EXPECT_TRUE(shown(host.lockWindow));
  dispatch::main::advance(0.02);
  EXPECT_FALSE(shown(host.lockWindow)) << "512 points left in 1.72 × 512 / 6000 s, well within 0.4 s";
}

TEST_F(ScreensTest, TheFlashlightButtonTurnsTheTorchAndTheCameraAsksForItsApp) {
  host.lock();
  // Down and up at one point make a tap. The torch is switched by the host itself, so no app
  // launch is asked for, unlike the camera button below.
  ASSERT_TRUE(ui::touches::down({46, 742}));
  ui::touches::up();
  EXPECT_TRUE(host.torchOn());
  EXPECT_EQ(host.takeLaunch(), "");
  ASSERT_TRUE(ui::touches::down({329, 742}));
  ui::touches::up();
  EXPECT_EQ(host.takeLaunch(), springboard::Host::kCameraButton);
  EXPECT_TRUE(host.isLocked()) << "a tap is not a drag";
}

}  // namespace
