// SpringBoard's start on the sample device, as the demo starts it: the SpringBoard program run afresh on a
// device root with the tweak installed, until it says it is ready (its windows and views built, so its first
// frame can be composited).
//
// Ours is SpringBoard's own work, which the process times itself from its entry to main until it is ready:
// what runs before main (the dynamic loader mapping and relocating the libraries, the C++ runtime's set-up)
// is the host's and is left out. The reference is the whole start as the simulator sees it, from the spawn
// to the ready reply, for scale; the target is the budget of SpringBoard's own work, 5 ms. Every start after
// the first finds the device root's cache of pictures warm, as each restart of the demo does; the first
// start on the device pays to build it and is said in the note.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "device/install.h"
#include "device/paths.h"
#include "harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Start {
  double ownSeconds, wholeSeconds;
};

// A fresh device root with the built tweak installed; the process's own device root is left as it was.
fs::path freshDevice() {
  std::string pattern = (fs::temp_directory_path() / "vitreo-start-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  fs::path before = device::root();
  device::setRoot(pattern);
  if (!device::installTweak(VITREO_TWEAK_LIBRARY)) std::abort();
  if (!before.empty()) device::setRoot(before);
  return pattern;
}

// Starts SpringBoard on `root`, waits for its ready reply, then closes its channel (which ends it) and reaps
// it, so that the next start has the cores to itself.
std::optional<Start> startSpringBoard(const fs::path& root) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], sim::kControlDescriptor);
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(device::kRootVariable) + "="))
      variables.emplace_back(*e);
  variables.push_back(std::string(device::kRootVariable) + "=" + root.string());
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = VITREO_SPRINGBOARD_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  auto spawned = std::chrono::steady_clock::now();
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed) {
    ::close(ends[0]);
    return std::nullopt;
  }
  std::optional<Start> start;
  {
    sim::Channel channel(ends[0]);
    auto ready = channel.receive(std::chrono::seconds(30));
    auto answered = std::chrono::steady_clock::now();
    const sim::Json* own = ready ? ready->find("startMs") : nullptr;
    if (own && own->number())
      start = Start{*own->number() / 1e3, std::chrono::duration<double>(answered - spawned).count()};
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return start;
}

void SpringBoardStart(benchmark::State& state) {
  fs::path root = freshDevice();
  const bench::Row row{"SpringBoard start (its own work)", 0, "its whole start, spawn to ready", 5.0};
  std::optional<Start> first = startSpringBoard(root);
  if (!first) {
    state.SkipWithError("SpringBoard did not start");
    std::error_code error;
    fs::remove_all(root, error);
    return;
  }
  bench::PairTimer timer;
  for (auto _ : state) {
    std::optional<Start> start = startSpringBoard(root);
    if (!start) {
      state.SkipWithError("SpringBoard did not start");
      break;
    }
    timer.add(start->ownSeconds, start->wholeSeconds);
  }
  char note[128];
  std::snprintf(note, sizeof note, "the first start on the device, cache cold: %.2f ms own, %.2f ms whole",
                first->ownSeconds * 1e3, first->wholeSeconds * 1e3);
  timer.report(state, row, note);
  std::error_code error;
  fs::remove_all(root, error);
}

}  // namespace

BENCHMARK(SpringBoardStart)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
