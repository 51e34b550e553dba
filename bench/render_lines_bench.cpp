// `render` lines as a scenario runs them, through the simulator the build makes: 1,000 full-frame renders
// of the locked sample device on the run's two cores (the time a line takes, and the peak resident memory,
// which must stay under 200 MB however many renders a run makes), and 1,000 renders `--shrink 8` on one
// core. A line's time is the run's wall time less that of the same scenario without its renders, over the
// renders. For scale, each row shows the drawing of the screen in-process, which the app does for each line.
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cg/codec.h"
#include "harness.h"
#include "sample_device.h"
#include "uikit/compositor.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRenders = 1000;
constexpr long kPeakLimitKb = 200 * 1024;
// The renders go to a few names in turn, so that a run leaves a few files rather than a thousand.
constexpr int kNames = 8;

struct Run {
  double seconds = -1;  // -1 when it failed
  long peakKb = 0;      // the largest resident set of the simulator and the apps it ran
};

// One run of the simulator, as the launcher below asks for it.
struct Request {
  char scenario[2048];
  char out[2048];
  bool oneCore;
};

// `vitreo-sim run SCENARIO --out OUT`, on the cores this process runs on, or on the first of them alone.
Run launch(const Request& request) {
  // Everything the child needs is made before the fork: between fork and exec it only makes system calls.
  const std::string program = VITREO_SIM_PROGRAM;
  char* argv[] = {const_cast<char*>(program.c_str()),  const_cast<char*>("run"),
                  const_cast<char*>(request.scenario), const_cast<char*>("--out"),
                  const_cast<char*>(request.out),      nullptr};
  cpu_set_t cores;
  const bool pin = request.oneCore && ::sched_getaffinity(0, sizeof cores, &cores) == 0;
  if (pin)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &cores)) {
        CPU_ZERO(&cores);
        CPU_SET(c, &cores);
        break;
      }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    if (pin) ::sched_setaffinity(0, sizeof cores, &cores);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1), ::dup2(quiet, 2);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {seconds, usage.ru_maxrss};
}

// The simulator is started by a small process forked when this one starts, before any benchmark has made
// its pictures: the kernel counts into a child's peak resident memory what its parent held when it forked,
// and by the time these rows run in a whole `./x bench` this process holds some 400 MB, which a child forked
// from it would report as the simulator's own. The launcher runs one request at a time and ends when this
// process closes its end.
int startLauncher() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]), ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(ends[0]);
    Request request;
    while (::read(ends[1], &request, sizeof request) == ssize_t(sizeof request)) {
      const Run run = launch(request);
      if (::write(ends[1], &run, sizeof run) != ssize_t(sizeof run)) break;
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  return ends[0];
}

const int kLauncher = startLauncher();

Run simulate(const fs::path& scenario, const fs::path& out, bool oneCore) {
  Request request{};
  const std::string file = scenario.string(), folder = out.string();
  if (kLauncher < 0 || file.size() >= sizeof request.scenario || folder.size() >= sizeof request.out)
    return {};
  file.copy(request.scenario, file.size());
  folder.copy(request.out, folder.size());
  request.oneCore = oneCore;
  Run run;
  if (::write(kLauncher, &request, sizeof request) != ssize_t(sizeof request) ||
      ::read(kLauncher, &run, sizeof run) != ssize_t(sizeof run))
    return {};
  return run;
}

struct Scenarios {
  fs::path folder, base, renders;
};

// A boot and a lock, and the same followed by the renders.
Scenarios write(const std::string& shrink) {
  std::string pattern = (fs::temp_directory_path() / "vitreo-render-lines-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  Scenarios s{pattern, fs::path(pattern) / "base.scenario", fs::path(pattern) / "renders.scenario"};
  std::ofstream(s.base) << "boot\nlock\n";
  std::ofstream renders(s.renders);
  renders << "boot\nlock\n";
  for (int i = 0; i < kRenders; ++i) renders << "render r/" << i % kNames << ".png" << shrink << "\n";
  return s;
}

void renderLines(benchmark::State& state, const bench::Row& row, const std::string& shrink, int factor,
                 bool oneCore) {
  const Scenarios s = write(shrink);
  const fs::path out = s.folder / "out";
  // Agreement first: the run succeeds, every name holds a render of the screen's size (shrunk), all of the
  // same pixels, and the simulator stays within its memory.
  const Run first = simulate(s.renders, out, oneCore);
  bool agrees = first.seconds > 0;
  objc::Ref<cg::Image> earliest;
  for (int n = 0; agrees && n < kNames; ++n) {
    const auto image = cg::codec::decodeFile(out / "r" / (std::to_string(n) + ".png"));
    agrees = image && image->bitmap().width == 1125 / factor && image->bitmap().height == 2436 / factor &&
             (!earliest || image->bitmap().pixels == earliest->bitmap().pixels);
    if (!earliest) earliest = image;
  }
  const bool bounded = first.peakKb < kPeakLimitKb;
  char figures[200];
  std::snprintf(
      figures, sizeof figures, "%s; peak resident memory %ld MB%s",
      agrees ? "every render written, all the same pixels" : "the renders are NOT all written alike",
      first.peakKb / 1024,
      oneCore   ? ""
      : bounded ? " (under 200 MB)"
                : " (NOT under 200 MB)");
  bench::PairTimer timer;
  if (!timer.agree(state, row, {agrees && (oneCore || bounded), figures})) {
    fs::remove_all(s.folder);
    return;
  }
  bench::sampleDevice();
  for (auto _ : state) {
    const Run base = simulate(s.base, out, oneCore), renders = simulate(s.renders, out, oneCore);
    if (base.seconds < 0 || renders.seconds < 0) {
      state.SkipWithError("vitreo-sim failed");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ui::compositeScreen().pixels.data());
    timer.add((renders.seconds - base.seconds) / kRenders,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  timer.report(state, row);
  fs::remove_all(s.folder);
}

void RenderLinesFullFrame(benchmark::State& state) {
  renderLines(state,
              {"render line, full frame (1,000 lines, 2 cores)", 0, "drawing the screen in-process", 10.0},
              "", 1, false);
}

void RenderLinesShrink8(benchmark::State& state) {
  renderLines(state,
              {"render line, --shrink 8 (1,000 lines, 1 core)", 0, "drawing the screen in-process", 3.0},
              " --shrink 8", 8, true);
}

}  // namespace

BENCHMARK(RenderLinesFullFrame)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(RenderLinesShrink8)->Iterations(5)->Unit(benchmark::kMillisecond);
