// Device paths resolve beneath the root whatever links it holds; a root is claimed by one process at a time;
// installing never writes through a link.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/files.h"
#include "device/install.h"
#include "device/paths.h"
#include "device_root.h"

namespace {

namespace fs = std::filesystem;

using PathsTest = DeviceRootTest;

// Regression: a folder of the device that was a link led reads and writes out of the root.
TEST_F(PathsTest, LinksAreFollowedOnlyWhileTheyStayBeneathTheRoot) {
  fs::create_directories(root / "var/mobile/real");
  fs::create_directories(root / "var/lib");
  fs::create_directory_symlink("real", root / "var/mobile/alias");            // stays inside
  fs::create_directory_symlink("../../etc", root / "var/mobile/sideways");    // inside: root/etc
  fs::create_directory_symlink("/etc", root / "var/mobile/absolute");         // outside
  fs::create_directory_symlink("../../../..", root / "var/mobile/climbing");  // outside
  fs::create_directory_symlink("loop2", root / "var/loop1");
  fs::create_directory_symlink("loop1", root / "var/loop2");
  fs::create_directory_symlink("missing/../../../..", root / "var/lib/dangling");  // outside, through nothing
  struct Case {
    const char* devicePath;
    fs::path host;  // empty: refused
  };
  const Case cases[] = {
      {"/var/mobile/real/a.plist", root / "var/mobile/real/a.plist"},
      {"/var/mobile/alias/a.plist", root / "var/mobile/real/a.plist"},
      {"/var/mobile/sideways/passwd", root / "etc/passwd"},
      {"/../../var/mobile/new/b", root / "var/mobile/new/b"},  // ".." of the path itself clamps at "/"
      {"var/mobile/real/../../x", root / "var/x"},
      {"/var/mobile/absolute/passwd", {}},
      {"/var/mobile/climbing/etc/passwd", {}},
      {"/var/loop1/x", {}},
      {"/var/lib/dangling/x", {}},
      {"/", root},
  };
  for (const Case& c : cases) EXPECT_EQ(device::hostPath(c.devicePath), c.host) << c.devicePath;
}

// Regression: a path was resolved with lstat and readlink and then opened apart, so a folder swapped for a
// link in between led the read or the write outside the root.
TEST_F(PathsTest, AFolderSwappedForALinkAfterTheResolvingLeadsNothingOutside) {
  fs::create_directories(root / "var/mobile/Library");
  const fs::path outside = dir.string() + "-outside";  // beside the root, not in it
  fs::create_directories(outside);
  std::ofstream(outside / "secret.plist") << "outside";
  const fs::path read = device::hostPath("/var/mobile/Library/secret.plist");
  const fs::path written = device::hostPath("/var/mobile/Library/new/written.plist");
  ASSERT_EQ(read, root / "var/mobile/Library/secret.plist");
  // Swapped once resolved: an absolute link, and one that climbs out.
  const std::string climbing = fs::relative(outside, root / "var/mobile").string();
  for (const std::string& target : {outside.string(), climbing}) {
    SCOPED_TRACE(target);
    fs::remove_all(root / "var/mobile/Library");
    fs::create_directory_symlink(target, root / "var/mobile/Library");
    ASSERT_TRUE(fs::exists(root / "var/mobile/Library/secret.plist")) << "the link leads outside";
    EXPECT_FALSE(device::readFileBounded(read, 1024));
    const uint8_t bytes[] = {'x'};
    EXPECT_FALSE(device::writeFileAtomically(written, bytes));
    EXPECT_FALSE(device::writeFileAtomically(read, bytes));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_EQ(fs::file_size(outside / "secret.plist"), 7u) << "not replaced";
  }
  // A link that stays inside is still taken.
  fs::remove(root / "var/mobile/Library");
  fs::create_directories(root / "var/mobile/Real");
  fs::create_directory_symlink("Real", root / "var/mobile/Library");
  const uint8_t bytes[] = {'y'};
  EXPECT_TRUE(device::writeFileAtomically(read, bytes));
  EXPECT_EQ(device::readFileBounded(read, 1024), std::vector<uint8_t>{'y'});
  EXPECT_TRUE(fs::exists(root / "var/mobile/Real/secret.plist"));
  fs::remove_all(outside);
}

TEST_F(PathsTest, ARootIsHeldByOneClaimAtATimeAndTheRefusalNamesTheHolder) {
  fs::path phone = dir / "phone";
  auto first = device::RootClaim::claim(phone);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->held());
  auto second = device::RootClaim::claim(phone);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the device root " + phone.string() +
                                " is in use by another simulator (process " + std::to_string(::getpid()) +
                                ")");
  *first = device::RootClaim();
  auto again = device::RootClaim::claim(phone);
  ASSERT_TRUE(again) << "released with its claim: " << again.error();
  EXPECT_TRUE(again->held());
}

// Regression: installing copied through a link planted where a deliverable goes.
TEST_F(PathsTest, InstallingReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
  fs::path outside = dir / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "keep";
  fs::create_directories(root / "usr/bin");
  fs::create_symlink(outside / "victim", root / "usr/bin/killall");
  auto installed = device::installSystemPrograms(VITREO_PROGRAMS);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(fs::is_symlink(root / "usr/bin/killall"));
  EXPECT_EQ(fs::status(root / "usr/bin/killall").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  std::ifstream victim(outside / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");

  fs::remove_all(root / "usr");
  fs::create_directory_symlink(outside, root / "usr");
  installed = device::installSystemPrograms(VITREO_PROGRAMS);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "/usr/bin/killall: a symbolic link in the device root leads outside it");
  EXPECT_EQ(entries(outside), std::vector<std::string>{"victim"});
}

}  // namespace
