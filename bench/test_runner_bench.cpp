// `vitreo-sim test` on a folder of 50 scenarios with two jobs, on the run's two cores: its wall time against
// the bound a runner that keeps both jobs busy meets, 1.5 × the longest scenario plus the sum of all divided
// by the jobs (each scenario timed alone, `vitreo-sim run` after `vitreo-sim run`, in the same iteration, on
// one of the two cores: a job has a core of its own when two run, while a scenario run alone draws and starts
// its apps on both, which made the bound one that no runner of two jobs could meet).
// The scenarios are of five lengths, from a boot and a lock to five unlocks and locks after them.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kScenarios = 50, kJobs = 2;

// Runs vitreo-sim with `arguments`, its output to `log`; its wall time in seconds, or -1 when it failed.
double timed(std::vector<std::string> arguments, const fs::path& log) {
  arguments.insert(arguments.begin(), VITREO_SIM_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void TestRunnerFiftyScenarios(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vitreo-tests-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  const fs::path folder = pattern, scenarios = folder / "scenarios", log = folder / "log";
  fs::create_directories(scenarios);
  for (int i = 0; i < kScenarios; ++i) {
    std::string text = "boot\nlock\n";
    for (int round = 0; round < i % 5; ++round) text += "unlock\nwait 0.5\nlock\n";
    text += "expect locked == true\n";
    char name[32];
    std::snprintf(name, sizeof name, "s%02d.scenario", i);
    std::ofstream(scenarios / name) << text;
  }
  const bench::Row row{"vitreo-sim test: 50 scenarios, -j 2", 1.0, "1.5 × the longest + the sum / 2"};
  bench::PairTimer timer;
  // The runner's answer first: every scenario passes.
  const double first =
      timed({"test", scenarios.string(), "-j", "2", "--out", (folder / "out").string()}, log);
  std::ifstream said(log);
  std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  const bool agrees = first > 0 && text.ends_with("\n50 passed, 0 failed\n");
  if (!timer.agree(state, row, {agrees, agrees ? "50 passed" : "the runner did not pass all 50"})) {
    fs::remove_all(folder);
    return;
  }
  // The first of the run's cores, for the scenarios alone (a spawned program takes its mask from this
  // thread).
  cpu_set_t cores, first_core;
  CPU_ZERO(&first_core);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) std::abort();
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &cores)) {
      CPU_SET(c, &first_core);
      break;
    }
  double longest = 0, sum = 0;
  for (auto _ : state) {
    longest = sum = 0;
    for (const auto& entry : fs::directory_iterator(scenarios)) {
      ::sched_setaffinity(0, sizeof first_core, &first_core);
      const double alone = timed({"run", entry.path().string(), "--out", (folder / "alone").string()}, log);
      ::sched_setaffinity(0, sizeof cores, &cores);
      if (alone < 0) {
        state.SkipWithError("a scenario failed alone");
        break;
      }
      longest = std::max(longest, alone), sum += alone;
    }
    const double all =
        timed({"test", scenarios.string(), "-j", "2", "--out", (folder / "out").string()}, log);
    if (all < 0) {
      state.SkipWithError("the runner failed");
      break;
    }
    timer.add(all, 1.5 * longest + sum / kJobs);
  }
  char note[128];
  std::snprintf(note, sizeof note, "last iteration: the longest alone %.0f ms, the sum %.0f ms",
                longest * 1e3, sum * 1e3);
  timer.report(state, row, note);
  fs::remove_all(folder);
}

}  // namespace

BENCHMARK(TestRunnerFiftyScenarios)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
