// NSTask: a launch that cannot start does nothing; a launch runs the device's program in the device, returns
// at once, and its process is reaped when it ends.
#include <chrono>
#include <filesystem>
#include <string>

#include "device/install.h"
#include "dummy_process.h"
#include "foundation/task.h"
#include "objc/define.h"
#include "root_fixture.h"

namespace {

using objc::id;

id task(const char* path, std::initializer_list<id> arguments) {
  id t = msg::init(msg::alloc(NSTask));
  if (path) msg::setLaunchPath(t, msg::stringWithUTF8String(NSString, path));
  msg::setArguments(t, NSArrayLiteral(arguments));
  return t;
}

TEST_F(RootTest, ALaunchThatCannotStartDoesNothing) {
  ASSERT_TRUE(device::installSystemPrograms(VITREO_PROGRAMS));
  writeFile("/usr/bin/notes.txt", "not a program");
  struct Case {
    const char* what;
    const char* path;
    std::initializer_list<id> arguments;
  };
  const Case cases[] = {
      {"no launch path", nullptr, {"backboardd"_ns}},
      {"no program at the path", "/usr/bin/nothing", {}},
      {"a folder", "/usr/bin", {}},
      {"a file that is not a program", "/usr/bin/notes.txt", {}},
      {"an argument that is not text", "/usr/bin/killall", {msg::numberWithDouble(NSNumber, 1.0)}},
  };
  fnd::clearLaunchedTasks();
  for (const Case& c : cases) {
    id t = task(c.path, c.arguments);
    msg::launch(t);
    EXPECT_EQ(msg::processIdentifier(t), 0) << c.what;
    EXPECT_FALSE(msg::isRunning(t)) << c.what;
    msg::waitUntilExit(t);  // returns at once: nothing to wait for
  }
  auto tasks = fnd::launchedTasks();
  ASSERT_EQ(tasks.size(), 4u) << "every launch with a path is recorded";
  for (const auto& launch : tasks) EXPECT_FALSE(launch.started) << launch.launchPath;
  EXPECT_EQ(tasks[3].arguments, std::vector<std::string>{}) << "the argument that is not text is not passed";
}

TEST_F(RootTest, ALaunchRunsTheDevicesProgramInTheDeviceAndIsReaped) {
  ASSERT_TRUE(device::installSystemPrograms(VITREO_PROGRAMS));
  Dummy sleeper("sleeper");
  fnd::clearLaunchedTasks();
  id t = task("/usr/bin/killall", {"sleeper"_ns});
  msg::launch(t);
  msg::launch(t);  // a task launches once
  pid_t pid = msg::processIdentifier(t);
  ASSERT_GT(pid, 0);
  // killall finds the process only through this device's root, which the task passed on.
  EXPECT_TRUE(sleeper.endedBySigterm(std::chrono::seconds(10)));
  ASSERT_TRUE(objc::cast<fnd::Task>(t)->waitUntilExit(std::chrono::seconds(10)));
  EXPECT_EQ(msg::terminationStatus(t), 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "no zombie left behind";
  auto tasks = fnd::launchedTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].pid, pid);
  EXPECT_TRUE(tasks[0].ended);

  // Nothing of that name left: killall says so in its status.
  id again = task("/usr/bin/killall", {"sleeper"_ns});
  msg::launch(again);
  ASSERT_TRUE(fnd::waitForLaunchedTasks(std::chrono::seconds(10)));
  EXPECT_EQ(msg::terminationStatus(again), 1);
}

}  // namespace
