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
#include "uikit/views.h"

namespace {

using objc::id;

class ScreensTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    host.boot();
  }

  // The labels of a view tree, back to front.
  static std::vector<ui::Label*> labels(ui::View* view) {
    std::vector<ui::Label*> found;
    if (auto* label = dynamic_cast<ui::Label*>(view)) found.push_back(label);
    for (ui::View* sub : view->subviews())
      for (ui::Label* l : labels(sub)) found.push_back(l);
    return found;
  }
  static std::vector<std::string> texts(const id& view) {
    std::vector<std::string> out;
    for (ui::Label* l : labels(objc::cast<ui::View>(view).get()))
      out.push_back(fnd::text(l->text()).value_or(""));
    return out;
  }
  bool shown(const id& window) {
    for (ui::Window* w : ui::Screen::main()->windows())
      if (w == window.get()) return true;
    return false;
  }
  double lockOffset() { return msg::frame(host.lockWindow).origin.y; }

  springboard::Host host;
};

TEST_F(ScreensTest, TheLockScreenShowsTheTimeAndDateOverItsButtons) {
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
  EXPECT_EQ(named, 20) << "every icon but the dock's four";
  auto names = texts(host.homeScreenView);
  EXPECT_NE(std::find(names.begin(), names.end(), "Settings"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "09:41"), names.end())
      << "the status bar lies over the home screen, not in it";
}

TEST_F(ScreensTest, TheMinuteRollsOverOnEveryClockFace) {
  host.lock();
  dispatch::main::advance(59.9);
  EXPECT_EQ(texts(host.lockScreenContent)[0], "09:41");
  dispatch::main::advance(0.1);
  EXPECT_EQ(texts(host.lockScreenContent)[0], "09:42");
  EXPECT_EQ(texts(host.statusBarWindow)[0], "09:42");

  dispatch::device_clock::set(*dispatch::device_clock::parse("2026-12-18T23:59"));
  host.clockChanged();
  EXPECT_EQ(texts(host.lockScreenContent)[0], "23:59");
  dispatch::main::advance(60);
  EXPECT_EQ(texts(host.lockScreenContent)[1], "Saturday, 19 December");
  EXPECT_EQ(texts(host.lockScreenContent)[0], "00:00");
  EXPECT_EQ(texts(host.statusBarWindow)[0], "00:00");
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
    offsets.push_back(-lockOffset());
  }
  EXPECT_GT(offsets[0], 0.25 * height) << "ease out: faster than even at first";
  EXPECT_GT(offsets[1], 0.5 * height);
  EXPECT_GT(offsets[1], offsets[0]);
  EXPECT_GT(offsets[2], offsets[1]);
  EXPECT_LT(offsets[2], height);
  EXPECT_LT(offsets[2] - offsets[1], offsets[0]) << "and slower at the end";
  EXPECT_TRUE(shown(host.lockWindow));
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
  dispatch::main::advance(0.2);
  ASSERT_LT(lockOffset(), 0.0);
  host.lock();
  EXPECT_EQ(lockOffset(), 0.0);
  EXPECT_TRUE(shown(host.lockWindow));
  EXPECT_FALSE(shown(host.homeWindow));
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
  msg::setAuthenticated(host.dashBoard, false);
  dispatch::main::advance(0.2);
  EXPECT_TRUE(shown(host.lockWindow));
  EXPECT_EQ(lockOffset(), 0.0);
}

TEST_F(ScreensTest, UnlockingWithoutALockScreenMovesNothing) {
  host.unlock();
  EXPECT_FALSE(shown(host.lockWindow));
  EXPECT_TRUE(shown(host.homeWindow));
  EXPECT_EQ(dispatch::main::pendingCount(), 1u) << "no dismissal, only the clock";
}

}  // namespace
