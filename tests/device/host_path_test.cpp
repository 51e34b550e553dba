// Device paths map into the device root, and only there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "device/paths.h"

namespace {

// Sets /tmp/device-root as the root and compares hostPath's result with an expected string, then
// checks that a missing or empty root variable ends the process. Repeated slashes, "." and a
// missing leading slash change nothing, and ".." stops at the top: "/var/../../../etc/passwd"
// gives /tmp/device-root/etc/passwd.
TEST(HostPath, MapsEveryDevicePathInsideTheRoot) {
  device::setRoot("/tmp/device-root");
  struct Case {
    const char* devicePath;
    const char* hostPath;
  };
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

TEST(HostPathDeathTest, WithoutADeviceRootStopsTheProgramRatherThanCountFromTheCurrentFolder) {
  ::unsetenv(device::kRootVariable);
  // The statement runs in a child process, so the test carries on to the empty value. The pattern
  // is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(device::hostPath("/var/mobile/Library"), "no device root is set \\(VITREO_DEVICE_ROOT\\)");
  ::setenv(device::kRootVariable, "", 1);
  EXPECT_DEATH(device::hostPath("/var/mobile/Library"), "no device root is set");
}

}  // namespace
