// The Apply button: each tap launches the device's "/usr/bin/killall backboardd" once, which ends the
// device's backboardd process and no other.
#include <chrono>

#include "dummy_process.h"
#include "foundation/task.h"
#include "pane_fixture.h"

namespace {

TEST_F(PaneTest, EachTapOfApplyLaunchesKillallWithBackboarddOnce) {
  open();
  fnd::clearLaunchedTasks();
  for (int tap = 1; tap <= 3; ++tap) {
    ASSERT_TRUE(app.tapApply());
    auto tasks = fnd::launchedTasks();
    ASSERT_EQ(tasks.size(), static_cast<size_t>(tap));
    EXPECT_EQ(tasks.back().launchPath, "/usr/bin/killall");
    EXPECT_EQ(tasks.back().arguments, std::vector<std::string>{"backboardd"});
    // No killall is installed on this device: nothing could start, and nothing else happened.
    EXPECT_FALSE(tasks.back().started);
  }
  EXPECT_EQ(app.state().titleAlpha, 1.0) << "the page goes on as before";
}

TEST_F(PaneTest, ApplyEndsTheDevicesBackboarddAndNothingElse) {
  ASSERT_TRUE(device::installSystemPrograms(VITREO_PROGRAMS));
  open();
  Dummy backboardd("backboardd");
  Dummy springboard("SpringBoard");
  fnd::clearLaunchedTasks();

  ASSERT_TRUE(app.tapApply());
  EXPECT_TRUE(backboardd.endedBySigterm(std::chrono::seconds(10)));
  ASSERT_TRUE(fnd::waitForLaunchedTasks(std::chrono::seconds(10)));
  auto tasks = fnd::launchedTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].started);
  EXPECT_TRUE(tasks[0].ended);
  EXPECT_EQ(tasks[0].status, 0) << "killall found its process";
  EXPECT_TRUE(springboard.stillRunning()) << "killall has ended, having ended only backboardd";
}

}  // namespace
