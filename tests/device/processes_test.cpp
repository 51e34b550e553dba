// The process table and the device's killall: only a live process started for this device root is
// signalled; a planted or stale entry never is, and is dropped.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/processes.h"
#include "device_root.h"
#include "dummy_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process of the machine, not of the device: started with an environment that names no device root.
struct Bystander {
  pid_t pid = 0;
  Bystander() {
    char sleep[] = "sleep", forever[] = "infinity";
    char* argv[] = {sleep, forever, nullptr};
    char* envp[] = {nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
  }
  ~Bystander() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Still running (not ended, not a zombie waiting to be reaped).
  bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Runs the device's killall with `name`; its exit status.
int killall(const char* name) {
  std::string program = std::string(VITREO_PROGRAMS) + "/killall";
  char* argv[] = {program.data(), const_cast<char*>(name), nullptr};
  std::vector<std::string> variables =
      device::childEnvironment();  // the device root, as the device passes it
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

using ProcessTableTest = DeviceRootTest;

// Regression: killall sent SIGTERM to whatever PID an entry named, after PID reuse or with a planted entry.
TEST_F(ProcessTableTest, APlantedOrStaleEntryIsNeverSignalledAndIsDropped) {
  Bystander bystander;
  const fs::path table = root / "var/run/launchd";
  fs::create_directories(table);
  struct Case {
    const char* what;
    std::string contents;
    bool dropped;
  };
  const std::string pid = std::to_string(bystander.pid);
  const Case cases[] = {
      {"planted by hand, as the table once was", pid + "\n", true},
      {"left by an earlier process with the same PID (reused)", pid + " 1\n", true},
      {"empty", "", true},
      {"the bystander's own start time, but not started for this device",
       pid + " " + startTimeOf(bystander.pid), false},
  };
  for (const Case& c : cases) {
    std::ofstream(table / ("backboardd." + pid)) << c.contents;
    EXPECT_EQ(killall("backboardd"), 1) << c.what << ": no process of the device has that name";
    EXPECT_TRUE(bystander.running()) << c.what;
    EXPECT_EQ(fs::exists(table / ("backboardd." + pid)), !c.dropped) << c.what;
    EXPECT_EQ(device::processesNamed("backboardd"), std::vector<pid_t>{}) << c.what;
  }
}

TEST_F(ProcessTableTest, AProcessOfTheDeviceIsEndedAndItsEntriesAreForgottenWhenReaped) {
  Dummy backboard("backboardd");
  Bystander bystander;
  std::ofstream(root / "var/run/launchd" / ("backboardd." + std::to_string(bystander.pid)))
      << bystander.pid << "\n";
  ASSERT_EQ(device::processesNamed("backboardd"), std::vector<pid_t>{backboard.pid});
  EXPECT_EQ(killall("backboardd"), 0);
  EXPECT_TRUE(backboard.endedBySigterm(10s));
  EXPECT_TRUE(bystander.running());
  EXPECT_EQ(device::processesNamed("backboardd"), std::vector<pid_t>{})
      << "ended: dropped by the next lookup";

  Dummy other("Preferences");
  ASSERT_TRUE(device::registerProcess("SpringBoard", other.pid));
  device::forgetProcess(other.pid);
  EXPECT_EQ(entries(root / "var/run/launchd"), std::vector<std::string>{}) << "every name of the PID goes";
}

}  // namespace
