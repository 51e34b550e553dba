// Tests a developer writes, through vitreo-sim as a process: screen snapshots (recorded when missing, the
// difference pictures of a failure, --record), view-tree references, and the test runner.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cg/codec.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SnapshotTest : public TempDirTest {
 protected:
  struct Result {
    int status = -1;  // the exit status, or -1 when it did not exit
    std::string out, err;
  };

  // vitreo-sim with `arguments`, in the test's folder.
  Result sim(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VITREO_SIM);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path out = dir / "stdout", err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(out), readAll(err)};
  }
  Result run(const std::string& scenario, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"run", scenario, "--out", (dir / "out").string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return sim(arguments);
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << text;
  }
  static objc::Ref<cg::Image> picture(const fs::path& file) {
    cg::codec::DecodeLimits limits;
    limits.maxWidth = limits.maxHeight = 16384;
    return cg::codec::decodeFile(file, limits);
  }
};

constexpr const char* kLocked = "boot\nlock\nexpect-screen refs/locked.png\n";

TEST_F(SnapshotTest, AMissingReferenceIsRecordedAndTheScreenThenHoldsAgainstIt) {
  write("locked.scenario", kLocked);
  Result first = run("locked.scenario");
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(contains(first.err,
                       "locked.scenario:3: expect-screen refs/locked.png: no reference yet; recorded "
                       "what shows now as " +
                           (dir / "refs/locked.png").string() + " (run again to compare)"))
      << first.err;
  auto recorded = picture(dir / "refs/locked.png");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->width(), 1125);
  EXPECT_EQ(recorded->height(), 2436);

  Result second = run("locked.scenario");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(fs::exists(dir / "out/refs/locked.actual.png"));
}

TEST_F(SnapshotTest, OnePixelChangedFailsThereWithTheScreenAndTheDifferenceBesideIt) {
  write("locked.scenario", kLocked);
  run("locked.scenario");
  auto recorded = picture(dir / "refs/locked.png");
  ASSERT_TRUE(recorded);
  cg::Bitmap changed = recorded->bitmap();
  uint8_t* p = changed.row(1200) + 4 * 600;
  p[0] = uint8_t(p[0] ^ 0x80);
  ASSERT_TRUE(cg::codec::writePng(dir / "refs/locked.png", changed, true));

  Result r = run("locked.scenario");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err,
                       "locked.scenario:3: expect-screen refs/locked.png: 1 of 2740500 pixels differ (0 "
                       "may), the largest difference "))
      << r.err;
  EXPECT_TRUE(contains(r.err, " (CIEDE2000), within the 1 × 1 pixels at (600, 1200); the screen is in " +
                                  (dir / "out/refs/locked.actual.png").string()))
      << r.err;
  // The screen as it was recorded, and the three pictures side by side.
  auto actual = picture(dir / "out/refs/locked.actual.png");
  ASSERT_TRUE(actual);
  EXPECT_EQ(actual->bitmap().pixels, recorded->bitmap().pixels);
  auto diff = picture(dir / "out/refs/locked.diff.png");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->width(), 3 * 1125 + 2 * 24);
  EXPECT_EQ(diff->height(), 2436);
  const uint8_t* marked = diff->bitmap().row(1200) + 4 * (2 * (1125 + 24) + 600);
  EXPECT_EQ(std::vector<int>(marked, marked + 4), std::vector<int>({255, 0, 0, 255}));

  // Allowed: one pixel may differ, or any that differ by less than the change.
  EXPECT_EQ(run("locked.scenario", {}).status, 1);
  write("allowed.scenario",
        "boot\nlock\nexpect-screen refs/locked.png --pixels 1\n"
        "expect-screen refs/locked.png --pixels 0.0001%\n"
        "expect-screen refs/locked.png --tolerance 100\n");
  Result allowed = run("allowed.scenario");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
}

// The lock screen's snapshot catches a change of the blur's opacity, and holds once re-recorded.
TEST_F(SnapshotTest, TheLockScreenFailsAfterTheOpacityChangesAndHoldsReRecorded) {
  write("locked.scenario", kLocked);
  run("locked.scenario");
  write("changed.scenario", "boot\nset blurslid 0.3\napply\nlock\nexpect-screen refs/locked.png\n");
  Result changed = run("changed.scenario");
  EXPECT_EQ(changed.status, 1);
  EXPECT_TRUE(contains(changed.err, "changed.scenario:5: expect-screen refs/locked.png: ")) << changed.err;
  EXPECT_TRUE(fs::exists(dir / "out/refs/locked.diff.png"));

  Result recording = run("changed.scenario", {"--record"});
  EXPECT_EQ(recording.status, 0) << recording.err;
  EXPECT_TRUE(contains(recording.out, "expect-screen: recorded " + (dir / "refs/locked.png").string()))
      << recording.out;
  EXPECT_EQ(run("changed.scenario").status, 0);
  EXPECT_EQ(run("locked.scenario").status, 1);  // the reference now shows the new opacity
}

TEST_F(SnapshotTest, AReferenceOfAnotherSizeIsAClearFailure) {
  write("locked.scenario", kLocked);
  fs::create_directories(dir / "refs");
  ASSERT_TRUE(cg::codec::writePng(dir / "refs/locked.png", cg::Bitmap(375, 812), true));
  Result r = run("locked.scenario");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err,
                       "expect-screen refs/locked.png: the reference is 375 × 812 pixels, the screen "
                       "1125 × 2436; the screen is in " +
                           (dir / "out/refs/locked.actual.png").string()))
      << r.err;
  // Not a picture at all.
  write("refs/locked.png", "not a picture");
  r = run("locked.scenario");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      contains(r.err, "cannot read the reference " + (dir / "refs/locked.png").string() + " as a picture"))
      << r.err;
}

TEST_F(SnapshotTest, AViewTreeIsRecordedThenADifferenceShowsAsAUnifiedDiff) {
  write("tree.scenario", "boot\nlock\nexpect-tree locked.txt\n");
  Result first = run("tree.scenario");
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(contains(first.err, "expect-tree locked.txt: no reference yet; recorded")) << first.err;
  const std::string recorded = readAll(dir / "locked.txt");
  EXPECT_TRUE(
      contains(recorded, "    UIImageView (0, 0, 375, 827) z=-1 alpha=0.8 interaction=false image=null\n"))
      << recorded;
  EXPECT_EQ(run("tree.scenario").status, 0);

  write("changed.scenario", "boot\nset blurslid 0.3\napply\nlock\nexpect-tree locked.txt\n");
  Result changed = run("changed.scenario");
  EXPECT_EQ(changed.status, 1);
  EXPECT_TRUE(contains(changed.err,
                       "changed.scenario:5: expect-tree locked.txt: the view tree differs from the "
                       "reference; the tree now is in " +
                           (dir / "out/locked.actual.txt").string() +
                           "\n--- locked.txt\n+++ the screen now\n@@ -"))
      << changed.err;
  EXPECT_TRUE(contains(changed.err,
                       "\n-    UIImageView (0, 0, 375, 827) z=-1 alpha=0.8 interaction=false image=null\n"
                       "+    UIImageView (0, 0, 375, 827) z=-1 alpha=0.3 interaction=false image=null\n"))
      << changed.err;
  EXPECT_TRUE(contains(readAll(dir / "out/locked.actual.txt"), "alpha=0.3"));
  EXPECT_EQ(run("changed.scenario", {"--record"}).status, 0);
  EXPECT_EQ(run("changed.scenario").status, 0);
}

TEST_F(SnapshotTest, BadSnapshotLinesAreRefusedBeforeAnythingRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"expect-screen ../up.png", "expect-screen takes a picture NAME.png beside the scenario"},
      {"expect-screen shot.jpg", "expect-screen takes a picture NAME.png"},
      {"expect-screen a.png --tolerance -1",
       "--tolerance takes a colour difference of 0 or more, not \"-1\""},
      {"expect-screen a.png --pixels 101%", "--pixels takes N or P% with P from 0 to 100, not \"101%\""},
      {"expect-screen a.png --pixels many", "--pixels takes a number of pixels or P%, not \"many\""},
      {"expect-screen a.png --fuzz 2", "expect-screen takes NAME.png [--tolerance DE] [--pixels N|P%]"},
      {"expect-tree /etc/tree.txt", "expect-tree takes a text file NAME.txt beside the scenario"},
  };
  for (const auto& [line, message] : cases) {
    write("bad.scenario", std::string("print ran\n") + line + "\n");
    Result r = run("bad.scenario");
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_TRUE(contains(r.err, std::string("bad.scenario:2: ") + message)) << line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
}

}  // namespace
