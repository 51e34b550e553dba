// The device's package manager: what it installs and records, what it refuses (leaving the root as it was),
// removing exactly a package's files, and dpkg's order of versions.
#include "device/packages.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "deb_writer.h"
#include "device_root.h"

namespace {

namespace fs = std::filesystem;
using namespace testdeb;

// Every path beneath `root` with its kind, permissions and contents (or link target): equal trees give
// equal maps.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  // Keyed by path relative to `root`, so the order in which the folders are walked has no effect
  // on a comparison.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a link itself rather than its target, so a link swapped for a copy of its
    // target makes the trees differ.
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    // st_mode holds the kind and the permission bits in one number. Times and owners are left out,
    // so a file rewritten with the same bytes and mode still compares equal.
    std::string what = std::to_string(info.st_mode);
    if (S_ISLNK(info.st_mode))
      what += " -> " + fs::read_symlink(it->path()).string();
    else if (S_ISREG(info.st_mode))
      what += " " + readAll(it->path());
    tree[fs::relative(it->path(), root).string()] = what;
  }
  return tree;
}

// Gives each test a device root whose package database is already open, and a way to install a
// package from bytes held in memory.
class PackagesTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body. The second call runs only when
    // the first has failed, to fetch the reason.
    ASSERT_TRUE(device::openPackageDatabase()) << device::openPackageDatabase().error();
  }
  // Writes the package's bytes to a host file beside the root and installs it.
  base::Expected<device::Package> install(const std::vector<uint8_t>& deb,
                                          const device::PackageLimits& limits = {}) {
    // Named after the test's folder but placed next to it: /tmp/abc gives /tmp/abc.deb. The
    // package file therefore never appears in a treeOf(root) comparison.
    const fs::path file = dir.parent_path() / (dir.filename().string() + ".deb");
    writeBytes(file, deb);
    auto outcome = device::installPackage(file, limits);
    // Reached after a refusal too, since a refusal comes back as a value in `outcome`.
    fs::remove(file);
    return outcome;
  }
  std::string arch = device::deviceArchitecture();
  // Begins with "./" like the other member names in these archives, and ends in a slash so that a
  // file name can be appended or the whole used as a folder entry.
  std::string tweak = "./Library/MobileSubstrate/DynamicLibraries/";
};

TEST_F(PackagesTest, TheDeviceProvidesItsOwnPackages) {
  auto packages = device::installedPackages();
  // Fatal on a mismatch, because the lines below index the list. They also rely on its order,
  // which is by name here.
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].name, "firmware");
  EXPECT_EQ(packages[0].version, device::kSystemVersion);
  EXPECT_EQ(packages[1].name, "mobilesubstrate");
  EXPECT_EQ(packages[2].name, "preferenceloader");
  for (const auto& p : packages) EXPECT_EQ(p.status, "installed");
  EXPECT_TRUE(fs::is_directory(root / "Library/MobileSubstrate/DynamicLibraries"));
}

TEST_F(PackagesTest, AGoodPackageIsUnpackedAndRecordedAsDpkgDoes) {
  // The symbolic link's target is relative to the link's own folder, while the hard link names its
  // target by the full member path, and that member has to come earlier in the archive.
  auto outcome =
      install(debOf(controlOf("com.test.good", "1.2-3", arch, "mobilesubstrate, firmware (>= 11.2)"),
                    {folder("./"),
                     folder("./Library/"),
                     folder("./Library/MobileSubstrate/"),
                     folder(tweak),
                     file(tweak + "Good.dylib", "library", 0755),
                     file(tweak + "Good.plist", "filter"),
                     {Entry::Type::Symlink, tweak + "Alias.dylib", "Good.dylib"},
                     {Entry::Type::Hardlink, tweak + "Same.plist", tweak + "Good.plist"}}));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->name, "com.test.good");
  EXPECT_EQ(outcome->version, "1.2-3");
  const fs::path folder = root / "Library/MobileSubstrate/DynamicLibraries";
  EXPECT_EQ(readAll(folder / "Good.dylib"), "library");
  EXPECT_EQ(fs::status(folder / "Good.dylib").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(folder / "Alias.dylib"), "Good.dylib");
  // Two names for one inode, Good.plist and Same.plist; a copy would leave the count at 1.
  EXPECT_EQ(fs::hard_link_count(folder / "Same.plist"), 2u);
  // Paths are listed in archive order with the leading "." gone and no slash after folders; the
  // archive's top folder "./" becomes "/.".
  EXPECT_EQ(readAll(root / "var/lib/dpkg/info/com.test.good.list"),
            "/.\n/Library\n/Library/MobileSubstrate\n/Library/MobileSubstrate/DynamicLibraries\n"
            "/Library/MobileSubstrate/DynamicLibraries/Good.dylib\n"
            "/Library/MobileSubstrate/DynamicLibraries/Good.plist\n"
            "/Library/MobileSubstrate/DynamicLibraries/Alias.dylib\n"
            "/Library/MobileSubstrate/DynamicLibraries/Same.plist\n");
  const std::string status = readAll(root / "var/lib/dpkg/status");
  // The record is the package's control text with a Status line put in after Package. The
  // continuation line of Description keeps its leading space, and an empty line ends the record.
  EXPECT_NE(
      status.find(
          "Package: com.test.good\nStatus: install ok installed\nVersion: 1.2-3\nArchitecture: " + arch +
          "\nMaintainer: Test <test@example.org>\nDepends: mobilesubstrate, firmware (>= 11.2)\n"
          "Description: a test package\n a second line\n\n"),
      std::string::npos)
      << status;
  EXPECT_FALSE(fs::exists(root / "var/lib/dpkg/staging"));
  auto packages = device::installedPackages();
  // The device's own three and the new one, which sorts ahead of firmware.
  ASSERT_EQ(packages.size(), 4u);
  EXPECT_EQ(packages[0].name, "com.test.good");
}

// Each crafted archive is refused with its reason, and the device root is left exactly as it was.
TEST_F(PackagesTest, RefusalsLeaveTheRootAsItWas) {
  // Another package's file, installed first.
  ASSERT_TRUE(install(debOf(controlOf("com.test.other", "1.0", arch), {file(tweak + "Other.dylib", "x")})));
  fs::create_directories(root / "var/mobile");

  // Used three ways: cut short, given no time to unpack, and at the end installed under the
  // default limits, which shows that the package itself is acceptable.
  std::vector<uint8_t> good =
      debOf(controlOf("com.test.c"), {file(tweak + "C.dylib", std::string(300000, 'c'))});
  std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() * 3 / 4));
  // assign replaces the whole content, leaving 2048 bytes of 'z'. Stored under the name data.tar,
  // they reach the tar reader with no decompression in between.
  std::vector<uint8_t> notTar = tarOf({}, ARCHIVE_FILTER_NONE);
  notTar.assign(2048, 'z');
  std::vector<uint8_t> gzNotTar = [] {
    // gzip of bytes that are no tar: the tar reader sees them after decompression.
    std::vector<uint8_t> out;
    archive* a = archive_write_new();
    // The raw format writes the body of a single regular file without any header, so the gzip
    // stream holds just the junk bytes.
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    archive_write_open(a, &out, nullptr, append, nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    std::string junk(5000, 'j');
    archive_write_data(a, junk.data(), junk.size());
    archive_entry_free(e);
    // Closing flushes the end of the gzip stream into `out`, so it has to happen before `out` is
    // returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }();
  // A proper tar, but gzip-compressed; the case below stores it as data.tar.xz, so name and
  // content disagree.
  std::vector<uint8_t> plainAsXz = tarOf({file("./a", "a")}, ARCHIVE_FILTER_GZIP);
  std::vector<Entry> many;
  for (int i = 0; i < 50; ++i) many.push_back(file("./var/mobile/f" + std::to_string(i), "f"));
  device::PackageLimits small;
  // 1 MiB unpacked and 20 members. The 64 MiB entry passes the first limit with a single member;
  // the 50 tiny files stay far below 1 MiB and pass the second. Each case thus meets one limit
  // alone.
  small.unpackedBytes = 1 << 20;
  small.members = 20;
  device::PackageLimits late;
  // No time at all, so the limit has run out however fast the machine is.
  late.time = std::chrono::milliseconds(0);

  struct Case {
    const char* what;
    std::vector<uint8_t> deb;
    std::string error;  // a part of the refusal
    device::PackageLimits limits = {};
  };
  // Two of the paths, traced: "./var/../../escape" enters var, returns to the root and then climbs
  // above it. The link in /var/mobile to "../../.." reaches /var, then the root, then leaves it.
  // In the case of another package's file, C.dylib comes first and is acceptable by itself, so the
  // refusal must not leave it behind.
  const Case cases[] = {
      {"missing dependency", debOf(controlOf("com.test.c", "1.0", arch, "libnothing"), {}),
       "it depends on libnothing, and the device has no such package"},
      {"unmet version",
       debOf(controlOf("com.test.c", "1.0", arch, "mobilesubstrate, firmware (>= 99.0)"), {}),
       std::string("it depends on firmware (>= 99.0), and the device has firmware ") +
           device::kSystemVersion},
      {"wrong architecture", debOf(controlOf("com.test.c", "1.0", "iphoneos-arm"), {}),
       "it is built for iphoneos-arm, and this device is " + arch},
      {"no version", debOf("Package: com.test.c\nArchitecture: all\n", {}), "has no Version field"},
      {"bad version", debOf(controlOf("com.test.c", "v1"), {}),
       "its version \"v1\" does not start with a digit"},
      {"absolute member", debOf(controlOf("com.test.c"), {file("/etc/passwd", "x")}),
       "/etc/passwd is absolute"},
      {"climbing member", debOf(controlOf("com.test.c"), {file("./var/../../escape", "x")}), "climbs out"},
      {"absolute link", debOf(controlOf("com.test.c"), {{Entry::Type::Symlink, "./var/mobile/l", "/etc"}}),
       "symbolic link to the absolute path /etc"},
      {"climbing link",
       debOf(controlOf("com.test.c"), {{Entry::Type::Symlink, "./var/mobile/l", "../../.."}}),
       "symbolic link to ../../.., which leads out of the device root"},
      {"member beneath a link",
       debOf(controlOf("com.test.c"), {{Entry::Type::Symlink, "./var/l", "mobile"}, file("./var/l/x", "x")}),
       "lies beneath /var/l, which the package makes no folder"},
      {"hard link to nothing",
       debOf(controlOf("com.test.c"), {{Entry::Type::Hardlink, "./var/h", "./etc/passwd"}}),
       "is a hard link to /etc/passwd, which is no file before it"},
      {"device node", debOf(controlOf("com.test.c"), {{Entry::Type::CharDevice, "./var/mobile/null", ""}}),
       "/var/mobile/null is a device node"},
      {"fifo", debOf(controlOf("com.test.c"), {{Entry::Type::Fifo, "./var/mobile/pipe", ""}}), "is a FIFO"},
      {"another package's file",
       debOf(controlOf("com.test.c"), {file(tweak + "C.dylib", "c"), file(tweak + "Other.dylib", "y")}),
       "com.test.c would replace /Library/MobileSubstrate/DynamicLibraries/Other.dylib, a file of the "
       "package "
       "com.test.other"},
      {"the package database", debOf(controlOf("com.test.c"), {file("./var/lib/dpkg/status", "")}),
       "lies in the device's package database"},
      {"a folder over a file", debOf(controlOf("com.test.c"), {folder(tweak + "Other.dylib/")}),
       "is a folder, and the device has a file there"},
      {"the device's own package", debOf(controlOf("firmware", "99.0"), {}), "is the device's own package"},
      {"truncated archive", cut, "is cut short or damaged"},
      {"not a package", std::vector<uint8_t>(1000, 'x'), "not a Debian package"},
      {"data that is not a tar", debOf(controlOf("com.test.c"), {}, "data.tar", &notTar),
       "data.tar is not a tar archive"},
      {"compressed data that is not a tar", debOf(controlOf("com.test.c"), {}, "data.tar.gz", &gzNotTar),
       "data.tar.gz is not a tar archive"},
      {"compression not as named", debOf(controlOf("com.test.c"), {}, "data.tar.xz", &plainAsXz),
       "data.tar.xz"},
      {"decompression bomb",
       debOf(controlOf("com.test.c"), {{Entry::Type::File, "./var/mobile/zeros", "", 0644, 64 << 20}}),
       "data.tar.gz unpacks to more than 1 MiB", small},
      {"too many members", debOf(controlOf("com.test.c"), many), "one more than the 20 a package may hold",
       small},
      {"too slow", good, "takes too long to unpack", late},
  };
  // Taken after the other package and var/mobile are in place, so both belong to the state that
  // has to survive.
  const auto before = treeOf(root);
  // The cases share one root without a reset, so anything a refused package leaves behind also
  // fails the comparisons after it.
  for (const Case& c : cases) {
    auto outcome = install(c.deb, c.limits);
    EXPECT_FALSE(outcome) << c.what;
    EXPECT_NE(outcome.error().find(c.error), std::string::npos) << c.what << ": " << outcome.error();
    // The tree includes var/lib/dpkg, so a leftover staging folder or a changed status file counts
    // as a difference too.
    EXPECT_EQ(treeOf(root), before) << c.what;
  }
  // It has the same name, com.test.c, as most of the refused packages, so a stray record or file
  // of theirs could get in its way here.
  EXPECT_TRUE(install(good)) << "the good one still installs";
}

TEST_F(PackagesTest, RemovingTakesAwayExactlyThePackagesFilesAndFolders) {
  fs::create_directories(root / "Library/MobileSubstrate/DynamicLibraries");
  // The temporary stream closes at the end of the statement, so the text is on file before treeOf
  // reads it.
  std::ofstream(root / "Library/MobileSubstrate/DynamicLibraries/Mine.dylib") << "the user's own";
  const auto before = treeOf(root);
  // R.dylib goes into a folder that was there before and also holds the user's file, while
  // Library/Own comes with the package. Removal has to keep the first folder and take the second
  // with everything in it.
  ASSERT_TRUE(install(
      debOf(controlOf("com.test.r"), {file(tweak + "R.dylib", "r"), folder("./Library/Own/"),
                                      folder("./Library/Own/Deep/"), file("./Library/Own/Deep/x", "x")})));
  EXPECT_TRUE(fs::exists(root / "Library/Own/Deep/x"));
  auto removed = device::removePackage("com.test.r");
  ASSERT_TRUE(removed) << removed.error();
  // Covers the database as well: the status file must read as it did before the install, and the
  // package's file list must be gone.
  EXPECT_EQ(treeOf(root), before);
  EXPECT_EQ(device::removePackage("com.test.r").error(), "com.test.r is not installed");
  EXPECT_EQ(device::removePackage("mobilesubstrate").error(),
            "mobilesubstrate is the device's own package and cannot be removed");
}

TEST_F(PackagesTest, APackageAnotherDependsOnStays) {
  ASSERT_TRUE(install(debOf(controlOf("com.test.base"), {file("./var/base", "b")})));
  ASSERT_TRUE(install(debOf(controlOf("com.test.user", "1.0", arch, "com.test.base (>= 1.0)"), {})));
  // The dependent package blocks the removal. Once it is gone, the same call succeeds below, so
  // the order of the two removals matters.
  EXPECT_EQ(device::removePackage("com.test.base").error(),
            "com.test.base cannot be removed: com.test.user depends on it");
  EXPECT_TRUE(device::removePackage("com.test.user"));
  EXPECT_TRUE(device::removePackage("com.test.base"));
}

TEST_F(PackagesTest, ANewVersionReplacesTheOldOnesFiles) {
  ASSERT_TRUE(
      install(debOf(controlOf("com.test.up", "1.0"), {file("./var/up/a", "a1"), file("./var/up/b", "b1")})));
  // Version 2.0 keeps a with new content, drops b and adds c, so one upgrade covers replacing,
  // deleting and creating a file.
  ASSERT_TRUE(
      install(debOf(controlOf("com.test.up", "2.0"), {file("./var/up/a", "a2"), file("./var/up/c", "c2")})));
  EXPECT_EQ(readAll(root / "var/up/a"), "a2");
  EXPECT_FALSE(fs::exists(root / "var/up/b"));
  EXPECT_EQ(readAll(root / "var/up/c"), "c2");
  // The new list takes the place of the old one, so b is gone from it. The entries above name only
  // files, yet their parent folders are listed too.
  EXPECT_EQ(readAll(root / "var/lib/dpkg/info/com.test.up.list"),
            "/.\n/var\n/var/up\n/var/up/a\n/var/up/c\n");
  auto packages = device::installedPackages();
  EXPECT_EQ(packages[0].version, "2.0");
}

// Files the package brings replace what the device had there that no package owns (as dpkg does), and a
// link in the device where the file goes is replaced, not written through.
TEST_F(PackagesTest, UnownedFilesAndLinksAreReplacedNotWrittenThrough) {
  fs::create_directories(root / "var/mobile");
  std::ofstream(root / "var/mobile/target") << "kept";
  // The target is relative, so the link leads to var/mobile/target inside the root.
  fs::create_symlink("target", root / "var/mobile/link");
  std::ofstream(root / "var/mobile/plain") << "old";
  ASSERT_TRUE(install(
      debOf(controlOf("com.test.l"), {file("./var/mobile/link", "new"), file("./var/mobile/plain", "new")})));
  // Writing through the link would have put "new" here.
  EXPECT_EQ(readAll(root / "var/mobile/target"), "kept");
  EXPECT_FALSE(fs::is_symlink(root / "var/mobile/link"));
  EXPECT_EQ(readAll(root / "var/mobile/plain"), "new");
}

// Regression guard for the journal: a process killed while it moves a package's files into place leaves
// either nothing of the package or all of it, once the database is next opened.
TEST_F(PackagesTest, AnInstallKilledWhileItMovesFilesIsUndoneWhenTheDatabaseIsNextOpened) {
  // Thousands of moves keep the journal in use long enough for the kill to land among them.
  std::vector<Entry> files;
  for (int i = 0; i < 3000; ++i) files.push_back(file("./var/many/f" + std::to_string(i), "x"));
  const fs::path deb = dir.parent_path() / (dir.filename().string() + "-kill.deb");
  // Written by hand instead of through install(), which would return only when the installation is
  // over; here the parent must watch while the child works.
  writeBytes(deb, debOf(controlOf("com.test.kill"), files));
  const auto before = treeOf(root);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers, so the child neither tears down the fixture's
  // folders nor writes out output buffered by the parent.
  if (child == 0) _exit(device::installPackage(deb) ? 0 : 1);
  // Killed once its moves are written down and under way (or, at worst, done).
  int status = 0;
  // Waits until the journal exists or the child has ended. With WNOHANG, waitpid gives 0 while the
  // child still runs and its pid once it is done, so an install that finishes between two looks
  // cannot leave the loop spinning.
  while (!fs::exists(root / "var/lib/dpkg/staging/journal") && ::waitpid(child, &status, WNOHANG) == 0) {
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  fs::remove(deb);
  // Opening the database is the step that recovers: it deals with the journal and clears the
  // staging folder, before the list of packages is read.
  ASSERT_TRUE(device::openPackageDatabase());
  EXPECT_FALSE(fs::exists(root / "var/lib/dpkg/staging"));
  auto packages = device::installedPackages();
  // Both results are right, depending on when the kill landed; what the database says decides
  // which tree to expect.
  const bool installed =
      std::any_of(packages.begin(), packages.end(), [](auto& p) { return p.name == "com.test.kill"; });
  if (installed) {
    // The first and the last of the 3000 files stand for the whole set.
    EXPECT_TRUE(fs::exists(root / "var/many/f0") && fs::exists(root / "var/many/f2999"));
  } else {
    EXPECT_EQ(treeOf(root), before);
  }
}

TEST(Versions, FollowDpkgsOrder) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  // Runs of digits compare as numbers, so 1.10 is above 1.9 and 001.2 equals 1.2. "~" sorts before
  // even the end of the text, which puts 1.0~rc1 below 1.0. An epoch outweighs the rest, so 1:0.9
  // is above 2.0, and a missing revision is below -1.
  const Case cases[] = {
      {"1.0", "1.0", 0},     {"1.0", "1.1", -1},  {"1.10", "1.9", 1},  {"1.0~rc1", "1.0", -1},
      {"1.0", "1.0-1", -1},  {"1:0.9", "2.0", 1}, {"1.0a", "1.0", 1},  {"1.0+b1", "1.0", 1},
      {"1.0~~", "1.0~", -1}, {"12.4", "11.2", 1}, {"001.2", "1.2", 0}, {"1.2-3", "1.2-10", -1},
  };
  for (const Case& c : cases) {
    int r = device::compareVersions(c.a, c.b);
    // Reduces the result to its sign, since its size carries no meaning: 5 gives 1 - 0 = 1, and -5
    // gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
