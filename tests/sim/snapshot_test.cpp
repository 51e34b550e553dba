// Tests a developer writes, through vitreo-sim as a process: screen snapshots (recorded when missing, the
// difference pictures of a failure, --record), view-tree references, and the test runner.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cg/codec.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class SnapshotTest : public TempDirTest {
 protected:
  struct Result {
    int status = -1;  // the exit status, or -1 when it did not exit
    std::string out, err;
  };

  // Starts vitreo-sim with `arguments` in the test's folder, its output into `out` and `err`.
  pid_t start(std::vector<std::string> arguments, const fs::path& out, const fs::path& err) {
    arguments.insert(arguments.begin(), VITREO_SIM);
    return spawn(arguments, out, err);
  }
  pid_t spawn(std::vector<std::string> arguments, const fs::path& out, const fs::path& err) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  // A program with `arguments`, in the test's folder.
  Result program(std::vector<std::string> arguments) {
    const fs::path out = dir / "stdout", err = dir / "stderr";
    int status = wait(spawn(std::move(arguments), out, err));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(out), readAll(err)};
  }
  // vitreo-sim with `arguments`, in the test's folder.
  Result sim(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VITREO_SIM);
    return program(std::move(arguments));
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

// ---- The runner ---------------------------------------------------------------------------------------

class TestRunnerTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    write("suite/a.scenario", "boot\nexpect locked == false\n");
    write("suite/b.scenario",
          "# fails at its third line\nboot\nexpect settings.blurAlpha == 0.5\nprint after\n");
    write("suite/sub/c.scenario", "boot\nlock\nexpect locked == true\n");
    write("suite/bad.scenario", "frobnicate\n");
    write("suite/notes.txt", "not a scenario\n");
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(TestRunnerTest, ALinePerScenarioTheClosingCountsAndAJUnitFileThatValidates) {
  Result r = sim({"test", "suite", "-j", "2", "--junit", "out/results.xml", "--out", "out"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> said = lines(r.out);
  ASSERT_EQ(said.size(), 5u) << r.out;
  EXPECT_EQ(said.back(), "2 passed, 2 failed");
  std::sort(said.begin(), said.end() - 1);
  EXPECT_TRUE(
      said[0].starts_with("FAILED  suite/b.scenario:3: expected settings.blurAlpha == 0.5, found 0.8"))
      << said[0];
  EXPECT_EQ(said[1], "FAILED  suite/bad.scenario:1: unknown command \"frobnicate\"");
  EXPECT_TRUE(std::regex_match(said[2], std::regex(R"(passed  suite/a\.scenario \([0-9.]+ s\))"))) << said[2];
  EXPECT_TRUE(std::regex_match(said[3], std::regex(R"(passed  suite/sub/c\.scenario \([0-9.]+ s\))")))
      << said[3];
  // Each in its own output folder, named after it.
  EXPECT_TRUE(fs::is_directory(dir / "out/sub/c"));

  Result valid = program({VITREO_XMLLINT, "--noout", "--schema", VITREO_JUNIT_SCHEMA, "out/results.xml"});
  EXPECT_EQ(valid.status, 0) << valid.err;
  const std::string junit = readAll(dir / "out/results.xml");
  EXPECT_TRUE(contains(junit, "<testsuites name=\"vitreo-sim test\" tests=\"4\" failures=\"2\" errors=\"0\""))
      << junit;
  EXPECT_TRUE(std::regex_search(
      junit,
      std::regex("<testcase name=\"b.scenario\" classname=\"suite\" time=\"[0-9.]+\">\n"
                 "      <failure message=\"suite/b.scenario:3: expected settings.blurAlpha == 0.5, found "
                 "0.8\" type=\"failure\">suite/b.scenario:3: expected [^<]*</failure>\n"
                 "      <system-out>after\n</system-out>\n")))
      << junit;
  EXPECT_TRUE(contains(junit, "<testcase name=\"c.scenario\" classname=\"suite/sub\"")) << junit;
  EXPECT_TRUE(contains(junit, "unknown command &quot;frobnicate&quot;")) << junit;
}

TEST_F(TestRunnerTest, OnlyPassingScenariosEndWithZero) {
  Result r = sim({"test", "suite/a.scenario", "suite/sub", "--out", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out).back(), "2 passed, 0 failed");
  // Named twice: run once.
  r = sim({"test", "suite/a.scenario", "suite/./a.scenario", "--out", "out"});
  EXPECT_EQ(lines(r.out).back(), "1 passed, 0 failed");
}

TEST_F(TestRunnerTest, PathsThatNameNoScenarioAreRefused) {
  fs::create_directories(dir / "empty");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"test", "empty"}, "vitreo-sim test: no *.scenario files in the paths named\n"},
      {{"test", "suite", "missing"}, "vitreo-sim test: no scenario file or folder \"missing\"\n"},
  };
  for (const auto& [arguments, message] : cases) {
    Result r = sim(arguments);
    EXPECT_EQ(r.status, 2) << arguments.back();
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TestRunnerTest, RecordWritesTheReferencesAndThenEveryScenarioHolds) {
  fs::remove_all(dir / "suite");
  write("shots/locked.scenario", "boot\nlock\nexpect-screen locked.png\nexpect-tree locked.txt\n");
  write("shots/home.scenario", "boot\nexpect-screen home.png --tolerance 0.5\n");
  EXPECT_EQ(lines(sim({"test", "shots", "--out", "out"}).out).back(), "0 passed, 2 failed");
  EXPECT_EQ(lines(sim({"test", "shots", "--out", "out"}).out).back(), "2 passed, 0 failed");
  write("shots/locked.scenario", "boot\nset blurslid 0.3\napply\nlock\nexpect-screen locked.png\n");
  EXPECT_EQ(lines(sim({"test", "shots", "--out", "out"}).out).back(), "1 passed, 1 failed");
  Result recording = sim({"test", "shots", "--record", "--out", "out"});
  EXPECT_EQ(recording.status, 0) << recording.err;
  EXPECT_EQ(lines(sim({"test", "shots", "--out", "out"}).out).back(), "2 passed, 0 failed");
}

TEST_F(TestRunnerTest, WatchingRunsAgainWhatChangedAndPrintsOnlyWhatChanged) {
  fs::remove(dir / "suite/bad.scenario");
  fs::remove(dir / "suite/b.scenario");
  const fs::path out = dir / "watch.out", err = dir / "watch.err";
  pid_t pid = start({"test", "suite", "--watch", "--out", "out"}, out, err);
  auto said = [&] { return readAll(out); };
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 600 && !contains(said(), text); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return contains(said(), text);
  };
  ASSERT_TRUE(waitFor("2 passed, 0 failed\nwatching")) << said() << readAll(err);
  ASSERT_TRUE(waitFor("(Ctrl-C ends)\n"));
  const size_t before = said().size();

  write("suite/sub/c.scenario", "boot\nexpect locked == true\n");  // fails now: not locked
  ASSERT_TRUE(waitFor("1 passed, 1 failed\n")) << said() << readAll(err);
  std::string round = said().substr(before);
  EXPECT_EQ(round,
            "FAILED  suite/sub/c.scenario:2: expected locked == true, found false\n1 passed, 1 failed\n");

  // A new scenario runs; the others, unchanged, print nothing.
  write("suite/d.scenario", "boot\n");
  ASSERT_TRUE(waitFor("2 passed, 1 failed\n")) << said();
  round = said().substr(before + round.size());
  EXPECT_TRUE(
      std::regex_match(round, std::regex("passed  suite/d\\.scenario \\([0-9.]+ s\\)\n2 passed, 1 failed\n")))
      << round;

  ::kill(pid, SIGINT);
  int status = wait(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

}  // namespace
