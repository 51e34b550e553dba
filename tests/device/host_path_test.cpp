// Device paths map into the device root, and only there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/paths.h"

namespace {

TEST(HostPath, MapsEveryDevicePathInsideTheRoot) {
  device::setRoot("/tmp/device-root");
  struct Case {
    const char* devicePath;
    const char* hostPath;
  };
  // Empty parts and "." drop out, a missing leading slash makes no difference, and ".." at the top
  // stays there. "/var/../../../etc/passwd" enters var, leaves it, climbs twice more without
  // effect and ends as etc/passwd beneath the root.
  const Case cases[] = {
      {"/var/mobile/Library/Preferences/a.plist", "/tmp/device-root/var/mobile/Library/Preferences/a.plist"},
      {"var/mobile", "/tmp/device-root/var/mobile"},
      {"//var///mobile/./Library/", "/tmp/device-root/var/mobile/Library"},
      {"/var/../../../etc/passwd", "/tmp/device-root/etc/passwd"},
      {"..", "/tmp/device-root"},
      {"/", "/tmp/device-root"},
  };
  for (const Case& c : cases) EXPECT_EQ(device::hostPath(c.devicePath).string(), c.hostPath) << c.devicePath;
}

// Regression: setting the root put it in the environment with setenv while other threads read it.
TEST(HostPath, SettingTheRootLeavesTheEnvironmentAloneAndChildrenGetIt) {
  ::setenv(device::kRootVariable, "/tmp/root-at-start", 1);
  device::setRoot("/tmp/device-root", true);
  EXPECT_EQ(device::root(), "/tmp/device-root");
  // The variable keeps the value set above, although root() already answers with the new one.
  EXPECT_STREQ(std::getenv(device::kRootVariable), "/tmp/root-at-start") << "the environment is as it was";
  EXPECT_TRUE(device::inScratchRoot("/tmp/device-root/var/x"));
  std::vector<std::string> child = device::childEnvironment();
  // Counts whole "NAME=value" strings, so a second entry for the root or a leftover old value
  // shows up.
  auto count = [&](const std::string& variable) { return std::count(child.begin(), child.end(), variable); };
  EXPECT_EQ(count("VITREO_DEVICE_ROOT=/tmp/device-root"), 1);
  EXPECT_EQ(count("VITREO_DEVICE_ROOT=/tmp/root-at-start"), 0);
  EXPECT_EQ(count("VITREO_DEVICE_SCRATCH=1"), 1);
}

// GoogleTest runs suites named *DeathTest before the others, so no setRoot from the tests above
// has yet given this process a root.
TEST(HostPathDeathTest, WithoutADeviceRootStopsTheProgramRatherThanCountFromTheCurrentFolder) {
  ::unsetenv(device::kRootVariable);
  EXPECT_DEATH(device::hostPath("/var/mobile/Library"), "no device root is set \\(VITREO_DEVICE_ROOT\\)");
  ::setenv(device::kRootVariable, "", 1);
  // A variable that is set but empty counts as no root.
  EXPECT_DEATH(device::hostPath("/var/mobile/Library"), "no device root is set");
}

}  // namespace
