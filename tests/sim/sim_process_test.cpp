// vitreo-sim as a process among others: the device roots it accepts, the files it writes, the apps it gives
// up on, and how it ends when interrupted or when another simulator holds its root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
using namespace std::chrono_literals;

// The hang limit the tests of apps that stop answering set (VITREO_TEST_HANG_LIMIT seconds, from the build).
const std::string kHangLimit = "VITREO_HANG_LIMIT=" + std::to_string(VITREO_TEST_HANG_LIMIT);

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Waits up to `timeout` for `found` to hold.
template <class Found>
bool waitFor(Found found, std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if (found()) return true;
  return found();
}

// The pid of the SpringBoard registered in the process table of `root`, or 0.
// The process the device root's process table names `name` ("SpringBoard", "Preferences"), or 0.
pid_t registered(const fs::path& root, const std::string& name) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root / "var/run/launchd", error)) {
    std::string file = entry.path().filename().string();
    if (file.starts_with(name + ".")) return std::stoi(file.substr(name.size() + 1));
  }
  return 0;
}

pid_t registeredSpringBoard(const fs::path& root) {
  return registered(root, "SpringBoard");
}

class SimTest : public TempDirTest {
 protected:
  struct Run {
    pid_t pid = 0;
    fs::path errors;
    int status = -1;
    std::string stderrText() const { return readAll(errors); }
  };

  // Starts vitreo-sim on `scenario` (written beside the other files as NAME.scenario), with TMPDIR set to
  // `temporary` when given.
  // `extra`: environment variables the run has besides this process's ("NAME=VALUE").
  Run start(const std::string& name, const std::string& scenario, const fs::path& out,
            const fs::path& temporary = {}, const std::vector<std::string>& extra = {}) {
    fs::path file = dir / (name + ".scenario");
    std::ofstream(file) << scenario;
    Run run;
    run.errors = dir / (name + ".stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, run.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TMPDIR=")) variables.emplace_back(*e);
    if (!temporary.empty()) variables.push_back("TMPDIR=" + temporary.string());
    variables.insert(variables.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = VITREO_SIM, command = "run", scenarioPath = file.string(), flag = "--out",
                outPath = out.string();
    char* argv[] = {program.data(), command.data(), scenarioPath.data(),
                    flag.data(),    outPath.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  static void finish(Run& run) {
    while (::waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
  }
  Run run(const std::string& name, const std::string& scenario, const std::vector<std::string>& extra = {}) {
    Run r = start(name, scenario, dir / "out", {}, extra);
    finish(r);
    return r;
  }
  static bool succeeded(const Run& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

  void expectGivenUp(const char* tweak, const char* scenario, const char* said);

  // A scenario that keeps the device busy for a good while once SpringBoard runs.
  static std::string busyScenario(const std::string& firstLines) {
    std::string text = firstLines + "boot\n";
    for (int i = 0; i < 20000; ++i) text += "lock\nunlock\n";
    return text;
  }
};

// Regression: "device /" (or a path that climbs to it) installed the device into the host machine.
TEST_F(SimTest, TheHostsRootIsNeverADeviceRoot) {
  for (const char* root : {"/", "../../../../../../../../../../../../../../.."}) {
    Run r = run("host", std::string("device ") + root + "\nboot\n");
    EXPECT_FALSE(succeeded(r)) << root;
    EXPECT_PRED2(contains, r.stderrText(), "the device root / is the host's own root folder") << root;
    EXPECT_FALSE(fs::exists("/run/launchd")) << root;
    EXPECT_FALSE(fs::exists("/Library/MobileSubstrate")) << root;
  }
}

// Regression: a folder of something else, or a link to one, was taken as the device root and written into.
TEST_F(SimTest, OnlyANewEmptyOrMarkedFolderIsADeviceRoot) {
  fs::create_directories(dir / "foreign");
  std::ofstream(dir / "foreign/keep.txt") << "mine";
  fs::create_directories(dir / "empty");
  fs::create_directory_symlink(dir / "empty", dir / "link");
  struct Case {
    const char* root;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"foreign", "is not empty and is not a device root"},
      {"link", "is a symbolic link"},
      {"fresh/phone", ""},
      {"empty", ""},
      {"empty", ""},  // marked by the run before
  };
  for (const Case& c : cases) {
    Run r = run("root", std::string("device ") + c.root + "\nprint ok\n");
    if (*c.error) {
      EXPECT_FALSE(succeeded(r)) << c.root;
      EXPECT_PRED2(contains, r.stderrText(), c.error) << c.root;
    } else {
      EXPECT_TRUE(succeeded(r)) << c.root << ": " << r.stderrText();
      EXPECT_TRUE(fs::is_regular_file(dir / c.root / ".vitreo-device")) << c.root;
    }
  }
  EXPECT_EQ(entries(dir / "foreign"), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

// Regression: links inside the device root led the preference file and the tweak outside it.
TEST_F(SimTest, LinksInsideTheRootLeadNothingOutside) {
  fs::path root = dir / "phone", outside = dir / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(succeeded(run("claim", "device phone\nprint ok\n")));
  struct Case {
    const char* link;  // inside the root
    std::string target;
    std::string scenario;
    const char* error;
  };
  const Case cases[] = {
      {"var/mobile/Library/Preferences", outside.string(), "device phone\nstore blurslid real 0.3\n",
       "cannot write the preference file: a symbolic link in the device root leads outside it"},
      {"var/mobile/Library/Preferences", "../../../../outside", "device phone\nstore blurslid real 0.3\n",
       "cannot write the preference file: a symbolic link in the device root leads outside it"},
      {"Library/MobileSubstrate", outside.string(), "device phone\nprint ok\n",
       "a symbolic link in the device root leads outside it"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root / c.link);
    fs::create_directories((root / c.link).parent_path());
    fs::create_directory_symlink(c.target, root / c.link);
    Run r = run("links", c.scenario);
    EXPECT_FALSE(succeeded(r)) << c.link << " -> " << c.target;
    EXPECT_PRED2(contains, r.stderrText(), c.error) << c.link << " -> " << c.target;
    EXPECT_EQ(entries(outside), std::vector<std::string>{}) << c.link << " -> " << c.target;
    fs::remove(root / c.link);
  }
}

// Regression: "render escape/x.png" followed a link in the output folder and wrote (and made folders)
// outside.
TEST_F(SimTest, RendersStayInsideTheOutputFolder) {
  fs::path out = dir / "out", outside = dir / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, out / "escape");
  fs::create_directory_symlink("../outside", out / "climb");
  fs::create_directory_symlink("inside", out / "alias");
  for (const char* file : {"escape/x.png", "escape/deeper/x.png", "climb/x.png"}) {
    Run r = run("render", std::string("boot\nrender ") + file + "\n");
    EXPECT_FALSE(succeeded(r)) << file;
    EXPECT_PRED2(contains, r.stderrText(), "leads out of the output folder") << file;
    EXPECT_EQ(entries(outside), std::vector<std::string>{}) << file;
  }
  Run inside = run("render", "boot\nrender alias/x.png --shrink 3\n");
  EXPECT_TRUE(succeeded(inside)) << inside.stderrText();
  EXPECT_TRUE(fs::is_regular_file(out / "inside/x.png")) << "a link that stays inside is followed";
}

// A render's file that cannot be written stops the run at the render's line, as the app refusing it did
// before renders were written in the background.
TEST_F(SimTest, ARenderThatCannotBeWrittenStopsTheRunAtItsLine) {
  fs::path out = dir / "out";
  fs::create_directories(out / "taken.png");
  Run r = run("render", "boot\nrender taken.png\nrender after.png\n");
  EXPECT_FALSE(succeeded(r));
  EXPECT_PRED2(contains, r.stderrText(), "render.scenario:2: cannot write " + (out / "taken.png").string());
  EXPECT_FALSE(fs::exists(out / "after.png")) << "the lines after it do not run";
}

// `render --shrink N` for every N: each pixel the mean of its N × N block of the full render, rounded to
// nearest (the factors other than the live view's 3 were sums in flat loops before their kernel).
TEST_F(SimTest, ShrunkRendersAreTheMeansOfTheirBlocks) {
  std::string scenario = "boot\nlock\nrender full.png\n";
  for (int n = 2; n <= 16; ++n)
    scenario += "render x" + std::to_string(n) + ".png --shrink " + std::to_string(n) + "\n";
  Run r = run("shrink", scenario);
  ASSERT_TRUE(succeeded(r)) << r.stderrText();
  auto full = cg::codec::decodeFile(dir / "out" / "full.png");
  ASSERT_TRUE(full);
  const cg::Bitmap& big = full->bitmap();
  for (int n = 2; n <= 16; ++n) {
    SCOPED_TRACE(n);
    auto file = cg::codec::decodeFile(dir / "out" / ("x" + std::to_string(n) + ".png"));
    ASSERT_TRUE(file);
    const cg::Bitmap& small = file->bitmap();
    ASSERT_EQ(small.width, big.width / n);
    ASSERT_EQ(small.height, big.height / n);
    int wrong = 0;
    for (int y = 0; y < small.height; ++y)
      for (int x = 0; x < small.width; ++x)
        for (int c = 0; c < 4; ++c) {
          unsigned sum = 0;
          for (int dy = 0; dy < n; ++dy)
            for (int dx = 0; dx < n; ++dx) sum += big.row(y * n + dy)[4 * (x * n + dx) + c];
          wrong += small.row(y)[4 * x + c] != (sum + unsigned(n * n) / 2) / unsigned(n * n);
        }
    EXPECT_EQ(wrong, 0);
  }
}

// The app draws its screen again for a render only once something may have changed it, and whatever did is
// seen: each change below (music changed from another thread, the clock, the unlock's animation) shows in
// the next render, full or shrunk, and renders with nothing between them are the same.
TEST_F(SimTest, RendersShowEveryChangeAndNothingElseRedrawsThem) {
  struct Step {
    const char* lines;  // what runs before the render
    bool changes;       // whether the render differs from the one before
  };
  const Step steps[] = {
      {"", true},
      {"", false},
      {"nowplaying sample:cool --background\n", true},
      {"", false},
      {"clock 2026-12-24T18:30\n", true},
      {"print nothing changes\n", false},
      {"unlock\nwait 1\n", true},
      {"", false},
  };
  std::string scenario = "set musiccolorenabled true\nboot\nnowplaying sample:warm\nlock\n";
  for (size_t i = 0; i < std::size(steps); ++i)
    scenario += std::string(steps[i].lines) + "render f" + std::to_string(i) + ".png\nrender s" +
                std::to_string(i) + ".png --shrink 4\n";
  Run r = run("changes", scenario);
  ASSERT_TRUE(succeeded(r)) << r.stderrText();
  for (const char* kind : {"f", "s"})
    for (size_t i = 1; i < std::size(steps); ++i) {
      SCOPED_TRACE(std::string(kind) + std::to_string(i) + ": after \"" + steps[i].lines + "\"");
      auto before = cg::codec::decodeFile(dir / "out" / (kind + std::to_string(i - 1) + ".png"));
      auto after = cg::codec::decodeFile(dir / "out" / (kind + std::to_string(i) + ".png"));
      ASSERT_TRUE(before && after);
      EXPECT_EQ(before->bitmap().pixels != after->bitmap().pixels, steps[i].changes);
    }
}

// Regression: a render's memory file cut while the simulator read it (here by a tweak in SpringBoard, cutting
// every one it finds all the time) ended the simulator with SIGBUS, its temporary root left behind. Now a
// render either is written whole or fails at its line, and the run ends as runs end.
TEST_F(SimTest, RenderMemoryFilesCutByATweakEndNoRun) {
  fs::path temporary = dir / "tmp-cut";
  fs::create_directories(temporary);
  std::string scenario = std::string("install-tweak ") + VITREO_SIM_TWEAKS + "/cut_renders.dylib\nboot\n";
  for (int i = 0; i < 40; ++i)
    scenario += "render full-" + std::to_string(i) + ".png\nrender small-" + std::to_string(i) +
                ".jpg --shrink " + std::to_string(1 + i % 8) + "\n";
  Run r = start("cut", scenario, dir / "out", temporary);
  finish(r);
  const std::string errors = r.stderrText();
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << ": " << errors;
  if (WEXITSTATUS(r.status) != 0) {
    EXPECT_TRUE(std::regex_search(errors, std::regex("cut.scenario:[0-9]+: cannot write "))) << errors;
  }
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  for (const auto& entry : fs::directory_iterator(dir / "out"))
    EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path() << ": a render is whole or not there";
}

// Regression: SIGINT or SIGTERM left the temporary device root behind.
TEST_F(SimTest, AnInterruptedRunRemovesItsTemporaryRootAndEndsItsApps) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    fs::path temporary = dir / ("tmp-" + std::to_string(signal));
    fs::create_directories(temporary);
    Run r = start("busy", busyScenario(""), dir / "out", temporary);
    pid_t springBoard = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& entry : fs::directory_iterator(temporary))
            if ((springBoard = registeredSpringBoard(entry.path()))) return true;
          return false;
        },
        60s));
    // A terminal's signals reach the simulator alone: each app leads a group of its own.
    EXPECT_EQ(::getpgid(springBoard), springBoard);
    ::kill(r.pid, signal);
    finish(r);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == signal) << r.stderrText();
    EXPECT_EQ(entries(temporary), std::vector<std::string>{}) << strsignal(signal);
    EXPECT_FALSE(alive(springBoard)) << strsignal(signal);
  }
}

// Regression: the scratch device that tries a scenario's `set` lines before it runs stayed behind when the
// run was interrupted during that check.
TEST_F(SimTest, AnInterruptedCheckOfTheSettingsRemovesItsScratchDevice) {
  fs::path temporary = dir / "tmp-check";
  fs::create_directories(temporary);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "set blurslid 0.5\n";
  Run r = start("checking", text, dir / "out", temporary);
  pid_t settings = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& entry : fs::directory_iterator(temporary))
          if ((settings = registered(entry.path(), "Preferences"))) return true;
        return false;
      },
      60s));
  ::kill(r.pid, SIGTERM);
  finish(r);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << r.stderrText();
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  EXPECT_FALSE(alive(settings));
}

// Regression: two simulators on one root interfered (one's Apply killed the other's SpringBoard).
TEST_F(SimTest, ASecondSimulatorOnAHeldRootIsRefusedNamingTheHolder) {
  Run holder = start("holder", busyScenario("device phone\n"), dir / "out");
  ASSERT_TRUE(waitFor([&] { return registeredSpringBoard(dir / "phone") != 0; }, 60s));
  pid_t springBoard = registeredSpringBoard(dir / "phone");
  Run second = run("second", "device phone\nboot\napply\n");
  EXPECT_FALSE(succeeded(second));
  EXPECT_PRED2(contains, second.stderrText(),
               "is in use by another simulator (process " + std::to_string(holder.pid) + ")");
  EXPECT_TRUE(alive(springBoard)) << "the holder's SpringBoard is left alone";
  ::kill(holder.pid, SIGTERM);
  finish(holder);
}

// The processes whose parent is `parent`, each with its state ('Z' for one that ended and is not reaped).
std::vector<std::pair<pid_t, char>> childrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, char>> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readAll(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) children.emplace_back(std::stoi(name), state);
  }
  return children;
}

// SpringBoard closes its channel as Apply ends it, and the next one starts while the old one is still
// ending: each old one is reaped by the next respring, so a run of them leaves at most the last unreaped.
TEST_F(SimTest, SpringBoardsThatApplyEndedAreReapedAsTheRunGoesOn) {
  std::string text = "device phone\nboot\n";
  for (int i = 0; i < 5; ++i) text += "apply\n";
  text += "render applied.png\n";
  for (int i = 0; i < 20000; ++i) text += "lock\nunlock\n";
  Run r = start("applies", text, dir / "out");
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "out" / "applied.png"); }, 60s)) << r.stderrText();
  auto children = childrenOf(r.pid);
  long running = std::count_if(children.begin(), children.end(), [](auto& c) { return c.second != 'Z'; });
  EXPECT_EQ(running, 2) << "Settings and one SpringBoard";
  EXPECT_LE(children.size(), 3u) << "at most the last SpringBoard that Apply ended is not reaped yet";
  EXPECT_NE(registeredSpringBoard(dir / "phone"), 0);
  ::kill(r.pid, SIGTERM);
  finish(r);
  for (auto [pid, state] : children) {
    if (state != 'Z') {
      EXPECT_FALSE(alive(pid)) << "pid " << pid;
    }
  }
}

// Runs `scenario` after installing the test tweak `tweak`, and checks that SpringBoard was given up on as
// `said` (a pattern whose group 1 is its pid) in one line, then restarted in safe mode, and that the process
// is gone.
void SimTest::expectGivenUp(const char* tweak, const char* scenario, const char* said) {
  std::string text = std::string("install-tweak ") + VITREO_SIM_TWEAKS + "/" + tweak + ".dylib\n" + scenario +
                     "expect safeMode == true\nexpect springboardCrashes == 1\n";
  // An app is given up on after a second here (more in a sanitized build), not the 30 s a user's run waits.
  Run r = run(tweak, text, {kHangLimit});
  std::string errors = r.stderrText();
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << tweak << ": " << errors;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(errors, found, std::regex(std::string(said) + "[^\n]*safe mode")))
      << tweak << ": " << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << tweak << ": one line";
  pid_t pid = std::stoi(found[1]);
  EXPECT_FALSE(alive(pid)) << tweak << ": pid " << pid << " is still there";
}

TEST_F(SimTest, AHangLimitThatIsNotAPositiveNumberOfSecondsIsRefused) {
  for (const char* limit : {"0", "-1", "nan", "1e9", "soon"}) {
    Run r = run("limit", "print ok\n", {std::string("VITREO_HANG_LIMIT=") + limit});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << limit;
    EXPECT_PRED2(contains, r.stderrText(), "the hang limit is a number of seconds above 0") << limit;
  }
}

// Regression: an "ok" that was not a boolean crashed the simulator; a line that was not a reply left
// SpringBoard running.
TEST_F(SimTest, ASpringBoardThatAnswersGarbageIsKilledAndRestartedInSafeMode) {
  expectGivenUp("garbage_at_load", "boot\n",
                "SpringBoard answered garbage and was killed \\(pid ([0-9]+)\\) while starting");
  expectGivenUp("garbage_on_lock", "boot\nlock\n",
                "SpringBoard answered garbage and was killed \\(pid ([0-9]+)\\)");
}

// Regression: a SpringBoard spinning in a replaced method, or stopped, was abandoned after the restart in
// safe mode (at full CPU, or stopped forever).
TEST_F(SimTest, ASpinningSpringBoardIsKilledAndRestartedInSafeMode) {
  expectGivenUp("spin_on_lock", "boot\nlock\n",
                "SpringBoard stopped answering and was killed \\(pid ([0-9]+)\\)");
}

TEST_F(SimTest, AStoppedSpringBoardIsKilledAndRestartedInSafeMode) {
  expectGivenUp("stop_on_lock", "boot\nlock\n",
                "SpringBoard stopped answering and was killed \\(pid ([0-9]+)\\)");
}

// Regression: the settling after a line reported success after four rounds whatever was still under way.
TEST_F(SimTest, AppsThatDoNotSettleWithinTheHangLimitAreAnErrorNamingWhatIsUnderWay) {
  std::string tweak = std::string(VITREO_SIM_TWEAKS) + "/late_on_lock.dylib";
  Run r = run("unsettled", "install-tweak " + tweak + "\nboot\nlock\nprint not reached\n",
              {kHangLimit, "LATE_ON_LOCK_MS=" + std::to_string(VITREO_TEST_HANG_LIMIT * 3000)});
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_TRUE(std::regex_search(
      r.stderrText(), std::regex("unsettled.scenario:3: the apps did not settle: SpringBoard 1 block on "
                                 "the global queue\n")))
      << r.stderrText();
}

// Regression: a face list in the device root whose lines name a FIFO, stamped as the list stamps its fonts,
// held SpringBoard's start for good on that root: faces were opened by any path, blocking, and the list was
// never made again.
TEST_F(SimTest, AFaceListNamingAFifoIsMadeAgain) {
  fs::path root = dir / "phone", fifo = dir / "fonts/Inter.otf";
  Run made = run("made", "device " + root.string() + "\nboot\n");
  ASSERT_TRUE(succeeded(made)) << made.stderrText();
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct stat info {};
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
  const std::string stamp = "0 " + std::to_string(info.st_mtim.tv_sec) + " " +
                            std::to_string(info.st_mtim.tv_nsec) + " " + fifo.string();
  std::vector<fs::path> lists;
  for (const auto& entry : fs::directory_iterator(root / "var/mobile/Library/Caches/com.apple.UIKit/Fonts")) {
    // Every face line names the FIFO, and its folder is listed among fontconfig's (where the list names
    // folders at all).
    const std::string original = readAll(entry.path());
    std::istringstream lines(original);
    std::string text;
    std::getline(lines, text);
    text += "\n";
    if (contains(original, "\nfolder ")) text += "folder " + fifo.parent_path().string() + "\n";
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string kind, weight, index;
      fields >> kind >> weight >> index;
      text += (kind == "face" ? "face " + weight + " " + index + " " + stamp : line) + "\n";
    }
    std::ofstream(entry.path(), std::ios::trunc) << text;
    lists.push_back(entry.path());
  }
  ASSERT_FALSE(lists.empty());
  Run again = run("again", "device " + root.string() + "\nboot\nexpect springboardStarts == 1\n",
                  {"VITREO_HANG_LIMIT=5"});
  EXPECT_TRUE(succeeded(again)) << again.stderrText();
  for (const fs::path& list : lists) {
    EXPECT_FALSE(contains(readAll(list), fifo.string())) << list << " was not made again";
    EXPECT_TRUE(contains(readAll(list), "\nface ")) << list;
  }
}

}  // namespace
