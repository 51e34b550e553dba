// vitreo-sim: runs scenarios on a simulated device and renders what its screen shows.
//
//   vitreo-sim                      the built-in demo, frames and a contact sheet in vitreo-out/
//   vitreo-sim run SCENARIO         a scenario file
//   vitreo-sim serve                the device live in a browser (serve/)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "base/thread_safety.h"
#include "cg/codec.h"
#include "demo_scenario.h"
#include "device.h"
#include "device/paths.h"
#include "runner.h"
#include "scenario.h"
#include "serve/session.h"
#include "serve/web_server.h"
#include "sheet.h"
#include "support/arguments.h"
#include "test_suite.h"

extern char** environ;

namespace {

std::filesystem::path programsFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own (they stay blocked everywhere else): it ends
// the device's apps at once, so the run stops where it is and cleans up as it would after a failure; if the
// run has not finished within a few seconds, the thread removes the temporary root itself and exits.
const sigset_t& endingSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&s, signal);
    return s;
  }();
  return set;
}

std::atomic<int> endingSignal{0};
base::Mutex temporaryLock;
// The root to remove, while there is one.
std::filesystem::path temporaryRoot VITREO_GUARDED_BY(temporaryLock);
std::function<void()> stopServing VITREO_GUARDED_BY(temporaryLock);  // while serving: ends the server
std::atomic<bool> testing{false};  // while running tests: their runs are ended

void removeTemporaryRoot() {
  base::MutexLock guard(temporaryLock);
  std::error_code ignored;
  if (!temporaryRoot.empty()) std::filesystem::remove_all(temporaryRoot, ignored);
  temporaryRoot.clear();
}

void watchSignals() {
  std::thread([] {
    int signal = 0;
    while (sigwait(&endingSignals(), &signal) != 0) {
    }
    endingSignal = signal;
    sim::Device::interrupt();
    {
      base::MutexLock guard(temporaryLock);
      if (stopServing) stopServing();
    }
    if (testing) sim::stopTests();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    sim::Device::interrupt();
    removeTemporaryRoot();
    std::_Exit(128 + signal);
  }).detach();
}

// Ends the process as the signal that interrupted it would have.
int endAsSignalled(int status) {
  int signal = endingSignal;
  if (!signal) return status;
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &endingSignals(), nullptr);
  ::raise(signal);
  return 128 + signal;
}

std::filesystem::path freshRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-device-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

// Runs a parsed scenario on a device; returns the exit status.
int runScenario(const sim::Scenario& scenario, const std::filesystem::path& output, bool progress, bool demo,
                bool record = false, const std::string& package = {}) {
  std::filesystem::path root;
  bool temporary = true;
  for (const auto& c : scenario.commands)
    if (c.name == "device") root = scenario.folder / c.text("root"), temporary = false;
  if (root.empty()) root = freshRoot();
  if (root.empty()) {
    std::fprintf(stderr, "vitreo-sim: cannot make a device root\n");
    return 1;
  }
  if (temporary) {
    base::MutexLock guard(temporaryLock);
    temporaryRoot = root;
  }
  std::error_code ignored;
  std::filesystem::create_directories(output, ignored);

  int status = 0;
  // The demo's contact sheet: the renders to files in sheet/, drawn in as they are written. (Made before
  // the runner, whose writer calls it until the runner ends.) Its file is encoded while the apps end and the
  // temporary root is removed.
  std::optional<sim::ContactSheet> sheet;
  std::thread sheetWriter;
  bool sheetWritten = false;
  std::string sheetError;
  {
    sim::Device device(root, programsFolder(), temporary);
    if (!package.empty()) device.usePackage(std::filesystem::absolute(package));
    if (auto installed = device.install(); !installed) {
      std::fprintf(stderr, "vitreo-sim: %s\n", installed.error().c_str());
      status = 1;
    }
    sim::Runner runner(device, output, progress);
    runner.setRecording(record);
    if (demo) {
      // Where the render lines' files are, as the runner finds them.
      const auto place = [&output](std::string_view name) {
        return std::filesystem::absolute(device::resolveBeneath(output, name)).lexically_normal();
      };
      const std::filesystem::path folder = place("sheet");
      std::vector<std::filesystem::path> files;
      for (const auto& c : scenario.commands)
        if (c.name == "render" && place(c.text("file")).parent_path() == folder)
          files.push_back(place(c.text("file")));
      sheet.emplace(std::move(files), 3);
      runner.onRendered([&sheet](const std::filesystem::path& file, std::span<const uint8_t> rows, int width,
                                 int height) { sheet->add(file.lexically_normal(), rows, width, height); });
    }
    if (!status) {
      if (auto ran = runner.run(scenario); !ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        status = 1;
      }
    }
    if (runner.failedChecks() || runner.crashed()) status = 1;
    if (!status && demo && !sim::Device::interrupted()) {
      if (auto page = sheet->page()) {
        sheetWriter = std::thread([&, page = *page] {
          sheetWritten = cg::codec::writePng(output / "contact-sheet.png", *page, true, true);
          if (!sheetWritten) sheetError = "cannot write " + (output / "contact-sheet.png").string();
        });
      } else {
        sheetError = page.error();
        status = 1;
      }
    }
    std::string where = scenario.commands.empty() ? "" : scenario.commands.back().where() + ": ";
    if (auto ended = device.shutdown(); !ended) {
      std::fprintf(stderr, "%s%s\n", where.c_str(), ended.error().c_str());
      status = 1;
    }
  }
  if (temporary) removeTemporaryRoot();
  if (sheetWriter.joinable()) sheetWriter.join();
  if (!sheetError.empty()) {
    std::fprintf(stderr, "vitreo-sim: %s\n", sheetError.c_str());
    status = 1;
  } else if (sheetWritten && !status) {
    std::printf("contact sheet: %s\n", (output / "contact-sheet.png").c_str());
  }
  if (sim::Device::interrupted()) return endAsSignalled(1);
  if (!status && progress) std::printf("frames: %s\n", std::filesystem::absolute(output).c_str());
  return status;
}

// Opens the page in the user's browser, without waiting for it.
void openBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "vitreo-sim: cannot open a browser (no xdg-open); open %s\n", url.c_str());
    return;
  }
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

// `vitreo-sim serve`: the device live for a browser until SIGINT or SIGTERM.
int serve(const std::string& host, int port, const std::string& deviceDir, bool open,
          const std::string& package) {
  std::filesystem::path scratch = freshRoot();  // the session's files, and the device unless --device
  if (scratch.empty()) {
    std::fprintf(stderr, "vitreo-sim: cannot make a folder for the session\n");
    return 1;
  }
  {
    base::MutexLock guard(temporaryLock);
    temporaryRoot = scratch;
  }
  std::filesystem::path root = deviceDir.empty() ? scratch / "device" : std::filesystem::path(deviceDir);
  std::error_code ignored;
  std::filesystem::create_directories(scratch / "session", ignored);
  int status = 0;
  {
    sim::Device device(root, programsFolder(), deviceDir.empty());
    if (!package.empty()) device.usePackage(std::filesystem::absolute(package));
    sim::Session session(device, scratch / "session");
    sim::WebServer server(session, host);
    std::string error;
    if (auto bound = server.bind(port); !bound)
      error = bound.error();
    else if (auto installed = device.install(); !installed)
      error = installed.error();
    else if (auto started = session.start(); !started)
      error = started.error();
    if (!error.empty()) {
      std::fprintf(stderr, "vitreo-sim: %s\n", sim::printable(error).c_str());
      status = 1;
    } else {
      {
        base::MutexLock guard(temporaryLock);
        // The session first: it wakes the event streams, which the server waits for.
        stopServing = [&server, &session] {
          session.stop();
          server.stop();
        };
      }
      // Interrupted before the server could be told: it stops at once.
      if (endingSignal) server.stop();
      std::printf("serving %s\n", server.url().c_str());
      std::fflush(stdout);
      if (open) openBrowser(server.url());
      server.run();
      base::MutexLock guard(temporaryLock);
      stopServing = nullptr;
    }
    session.stop();
    if (auto ended = device.shutdown(); !ended && !sim::Device::interrupted()) {
      std::fprintf(stderr, "vitreo-sim: %s\n", ended.error().c_str());
      status = 1;
    }
  }
  removeTemporaryRoot();
  return endAsSignalled(status);
}

}  // namespace

// A hang limit as written for --hang-limit or VITREO_HANG_LIMIT: seconds above 0, at most a day.
std::optional<std::chrono::milliseconds> hangLimitOf(std::string_view text) {
  auto seconds = sim::finiteNumber(text);
  if (!seconds || *seconds <= 0 || *seconds > 86400) return std::nullopt;
  return std::chrono::milliseconds(std::max(1LL, std::llround(*seconds * 1000)));
}

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &endingSignals(), nullptr);
  watchSignals();
  CLI::App app{"vitreo-sim: runs lock and unlock scenarios on a simulated device and renders its screen"};
  app.footer(sim::scenarioHelp());
  std::string output = "vitreo-out";
  app.add_option("--out", output, "folder for rendered frames (default: vitreo-out)");
  // Tests of apps that hang set it low, so that they take a second, not half a minute.
  std::string hangLimit;
  const char* hangHelp =
      "seconds an app may take to answer before it is given up on (default: "
      "VITREO_HANG_LIMIT, else 30)";
  app.add_option("--hang-limit", hangLimit, hangHelp);
  bool verbose = false;
  std::string scenarioFile;
  auto* run = app.add_subcommand("run", "run a scenario file");
  run->add_option("SCENARIO", scenarioFile, "the scenario file")->required();
  run->add_option("--out", output, "folder for rendered frames (default: vitreo-out)");
  run->add_flag("--verbose", verbose, "print a line for each step");
  bool record = false;
  run->add_flag("--record", record, "write every expect-screen and expect-tree reference anew");
  run->add_option("--hang-limit", hangLimit, hangHelp);
  std::string package;
  const char* packageHelp = "run the device with this package (FILE.deb) instead of the project's own";
  run->add_option("--package", package, packageHelp);
  auto* serving = app.add_subcommand("serve", "the device live in a browser, the pane's controls beside it");
  int port = 8080;
  std::string host = "127.0.0.1", deviceDir;
  bool open = false;
  serving->add_option("--port", port, "the port to serve on (default 8080; 0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  serving->add_option("--host", host, "the address to listen on and to browse to (default 127.0.0.1)");
  serving->add_option("--device", deviceDir, "use DIR as the device root (default: a fresh temporary one)");
  serving->add_flag("--open", open, "open the page in the browser");
  serving->add_option("--hang-limit", hangLimit, hangHelp);
  serving->add_option("--package", package, packageHelp);
  auto* testCommand =
      app.add_subcommand("test", "run scenarios as tests, several at a time, with a line for each");
  sim::TestOptions tests;
  testCommand->add_option("PATH", tests.paths, "scenario files, and folders searched for *.scenario")
      ->required();
  testCommand->add_option("-j,--jobs", tests.jobs, "how many run at once (default: the cores)")
      ->check(CLI::Range(1, 1024));
  testCommand->add_option("--junit", tests.junit, "write the results to FILE as JUnit XML");
  testCommand->add_flag("--record", tests.record, "write every expect-screen and expect-tree reference anew");
  testCommand->add_flag("--watch", tests.watch,
                        "run again when a scenario, a reference or the tweak changes, until interrupted");
  testCommand->add_option("--out", output, "folder for each scenario's output folder (default: vitreo-out)");
  testCommand->add_option("--hang-limit", hangLimit, hangHelp);
  testCommand->add_option("--package", package, packageHelp);
  CLI11_PARSE(app, argc, argv);

  const char* hangVariable = std::getenv("VITREO_HANG_LIMIT");
  if (hangLimit.empty() && hangVariable) hangLimit = hangVariable;
  if (!hangLimit.empty()) {
    auto limit = hangLimitOf(hangLimit);
    if (!limit) {
      std::fprintf(stderr,
                   "vitreo-sim: the hang limit is a number of seconds above 0 and at most 86400, not %s\n",
                   sim::quote(hangLimit).c_str());
      return 2;
    }
    sim::Device::setHangLimit(*limit);
  }

  if (serving->parsed()) return serve(host, port, deviceDir, open, package);
  if (testCommand->parsed()) {
    tests.output = output;
    tests.program = programsFolder() / "vitreo-sim";
    tests.tweak = sim::Device::ownPackage(programsFolder());
    if (!hangLimit.empty()) tests.runOptions = {"--hang-limit", hangLimit};
    // Every run on that package; watching, a new build of it runs them again.
    if (!package.empty()) {
      tests.tweak = std::filesystem::absolute(package);
      tests.runOptions.insert(tests.runOptions.end(), {"--package", tests.tweak.string()});
    }
    testing = true;
    return endAsSignalled(sim::runTests(tests));
  }

  if (run->parsed()) {
    auto scenario = sim::readScenarioFile(scenarioFile);
    if (!scenario) {
      std::fprintf(stderr, "%s\n", scenario.error().c_str());
      return 2;
    }
    // The scratch device that tries the `set` lines is removed as a temporary root is, if a signal comes.
    auto holding = [](const std::filesystem::path& scratch) {
      base::MutexLock guard(temporaryLock);
      temporaryRoot = scratch;
    };
    auto checked = sim::checkSettingsOnScratchDevice(*scenario, programsFolder(), holding);
    if (sim::Device::interrupted()) {
      removeTemporaryRoot();
      return endAsSignalled(2);
    }
    if (!checked) {
      std::fprintf(stderr, "%s\n", checked.error().c_str());
      return 2;
    }
    return runScenario(*scenario, output, verbose, false, record, package);
  }
  auto scenario = sim::parseScenario(sim::kDemoScenario, "demo.scenario", std::filesystem::current_path());
  if (!scenario) {
    std::fprintf(stderr, "%s\n", scenario.error().c_str());
    return 2;
  }
  return runScenario(*scenario, output, true, true);
}
