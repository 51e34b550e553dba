// Starting, talking to, restarting and ending the device's app processes.
#include "device.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/thread_safety.h"
#include "device/install.h"
#include "device/packages.h"
#include "device/processes.h"
#include "support/arguments.h"

namespace sim {

namespace {

// How long an app may take to answer before it is given up on (Device::setHangLimit).
std::atomic<std::chrono::milliseconds::rep> hangLimitMs{30'000};
// How long an app that is done with may take to end before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(5);
constexpr auto kGiveUpGrace = std::chrono::seconds(1);
// The name of the project's own package, which the device runs unless told otherwise.
constexpr const char* kOwnPackage = "com.ondrel.vitreo";

// Every app alive (its pid, which leads its process group, and its pidfd), for interrupt(); an app is taken
// out before it is reaped, so its group's number cannot have gone to another process.
struct Live {
  pid_t pid;
  int pidfd;
};
base::Mutex liveLock;
std::vector<Live> live VITREO_GUARDED_BY(liveLock);
std::atomic<bool> stopping{false};

void forgetLive(pid_t pid) {
  base::MutexLock guard(liveLock);
  live.erase(std::remove_if(live.begin(), live.end(), [pid](const Live& l) { return l.pid == pid; }),
             live.end());
}

// Waits up to `timeout` for the process to end and reaps it; its wait status when it has. It is taken out of
// the live apps between its end and its reaping, while its number still names it and its group.
std::optional<int> reap(pid_t pid, int pidfd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t ended{};
    int found;
    do found = ::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
    while (found < 0 && errno == EINTR);
    if (found < 0) return std::nullopt;  // not our child (any more)
    if (ended.si_pid == pid) {
      forgetLive(pid);
      int status = 0;
      pid_t done;
      do done = ::waitpid(pid, &status, 0);
      while (done < 0 && errno == EINTR);
      if (done == pid) return status;
      return std::nullopt;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

std::string howItEnded(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("killed by ") + (name ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

App::App(std::string name, pid_t pid, int fd)
    : name_(std::move(name)),
      pid_(pid),
      pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      channel_(fd) {
  base::MutexLock guard(liveLock);
  live.push_back({pid_, pidfd_});
}

App::~App() {
  forgetLive(pid_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void App::kill() const {
  // The whole group: what the app started (the restart command) ends with it.
  ::killpg(pid_, SIGKILL);
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

void Device::interrupt() {
  stopping = true;
  base::MutexLock guard(liveLock);
  for (const Live& app : live) {
    ::killpg(app.pid, SIGKILL);
    if (app.pidfd >= 0) ::syscall(SYS_pidfd_send_signal, app.pidfd, SIGKILL, nullptr, 0);
  }
}

bool Device::interrupted() {
  return stopping;
}

void Device::setHangLimit(std::chrono::milliseconds limit) {
  hangLimitMs = limit.count();
}

std::chrono::milliseconds Device::hangLimit() {
  return std::chrono::milliseconds(hangLimitMs.load());
}

Device::Device(std::filesystem::path root, std::filesystem::path programs, bool scratch)
    : root_(std::move(root)), programs_(std::move(programs)), scratch_(scratch) {}

Device::~Device() {
  (void)shutdown();
}

std::filesystem::path Device::ownPackage(const std::filesystem::path& programs) {
  return programs.parent_path() / "packages" / VITREO_PACKAGE_FILE;
}

base::Expected<void> Device::install() {
  auto claimed = device::RootClaim::claim(root_);
  if (!claimed) return base::unexpected(claimed.error());
  claim_ = std::move(*claimed);
  device::setRoot(root_, scratch_);
  if (auto installed = device::installSystemPrograms(programs_); !installed)
    return base::unexpected("cannot install the device's programs from " + programs_.string() + ": " +
                            installed.error());
  if (auto opened = device::openPackageDatabase(); !opened) return base::unexpected(opened.error());
  // The project's own package, built beside the programs, unless another was asked for; then the project's
  // is taken off a device that had it, so that what runs is what was asked for.
  const std::filesystem::path own = ownPackage(programs_);
  const std::filesystem::path& package = package_.empty() ? own : package_;
  auto installed = device::installPackage(package);
  if (!installed) return base::unexpected("cannot install " + installed.error());
  if (installed->name != kOwnPackage)
    for (const auto& p : device::installedPackages())
      if (p.name == kOwnPackage)
        if (auto removed = device::removePackage(kOwnPackage); !removed)
          return base::unexpected("cannot remove " + std::string(kOwnPackage) + " to run " + installed->name +
                                  ": " + removed.error());
  return {};
}

base::Expected<void> Device::respring() {
  if (settings_) {
    (void)end(*settings_, kEndGrace);
    settings_.reset();
  }
  if (!springboard_) return {};
  // One that had to be killed is restarted all the same.
  if (springBoardRunning()) (void)end(*springboard_, kEndGrace);
  springboard_.reset();
  return bootSpringBoard();
}

base::Expected<std::unique_ptr<App>> Device::start(const std::string& program, const std::string& name,
                                                   bool safeMode) {
  if (interrupted()) return base::unexpected("interrupted");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return base::unexpected("cannot make a control channel: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kControlDescriptor);
  // The simulator keeps its signals for a thread of its own; its apps take theirs as usual.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Each app leads a process group of its own, so a terminal's signals (a hang-up, Ctrl-C) go to the
  // simulator alone, which ends its apps itself, in order, instead of racing them to a stopped SpringBoard.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string path = (programs_ / program).string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // The device root as this simulator holds it (it never goes into its own environment, which its other
  // threads read).
  std::vector<std::string> variables;
  for (std::string& v : device::childEnvironment())
    if (!v.starts_with("VITREO_SAFE_MODE=") &&
        !v.starts_with(std::string(dispatch::device_clock::kVariable) + "="))
      variables.push_back(std::move(v));
  variables.emplace_back(std::string("VITREO_SAFE_MODE=") + (safeMode ? "1" : "0"));
  char time[64];
  std::snprintf(time, sizeof time, "%s=%.17g", dispatch::device_clock::kVariable, time_);
  variables.emplace_back(time);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (failed) {
    ::close(ends[0]);
    return base::unexpected("cannot start " + path + ": " + std::strerror(failed));
  }
  auto app = std::make_unique<App>(name, pid, ends[0]);
  auto ready = app->channel().receive(hangLimit());
  const Json* ok = ready ? ready->find("ok") : nullptr;
  if (ok && ok->boolean() && !*ok->boolean()) {
    // It could not start and said why.
    const Json* text = ready->find("error");
    (void)end(*app, kGiveUpGrace);
    return base::unexpected(name +
                            " did not start: " + (text && text->string() ? *text->string() : "refused"));
  }
  if (!ok || !ok->boolean()) return base::unexpected(giveUp(*app, ready.has_value()) + " while starting");
  return app;
}

base::Expected<void> Device::bootSpringBoard(bool safeMode) {
  if (springBoardRunning()) return base::unexpected("SpringBoard is already running");
  auto started = start("vitreo-springboard", "SpringBoard", safeMode);
  if (!started) {
    if (safeMode || interrupted()) return base::unexpected(started.error());
    // A tweak that crashes SpringBoard as it loads: the device starts it again without tweaks.
    crash_ = started.error() + "; the device started it again in safe mode, without tweaks";
    ++crashes_;
    return bootSpringBoard(true);
  }
  springboard_ = std::move(*started);
  ++starts_;
  return settle();
}

std::string Device::giveUp(App& app, bool garbage) {
  app.running = false;
  // One that answers garbage gets no grace: what it would do next cannot be trusted.
  bool killed = !end(app, garbage ? std::chrono::milliseconds(0) : kGiveUpGrace);
  std::string pid = "pid " + std::to_string(app.pid());
  if (killed)
    return app.name() + (garbage ? " answered garbage" : " stopped answering") + " and was killed (" + pid +
           ")";
  if (app.status && (WIFSIGNALED(*app.status) || WEXITSTATUS(*app.status) != 0))
    return app.name() + " crashed (" + howItEnded(*app.status) + ", " + pid + ")";
  return app.name() + " ended unexpectedly (" + pid + ")";
}

base::Unexpected Device::recoverSpringBoard(const std::string& what) {
  springboard_.reset();
  crash_ = what + "; the device restarted it in safe mode, without tweaks";
  ++crashes_;
  if (interrupted()) return base::unexpected(what);
  if (auto booted = bootSpringBoard(true); !booted) return base::unexpected(booted.error());
  return base::unexpected(crash_);
}

base::Expected<void> Device::ensureSettings() {
  if (settingsRunning()) return {};
  if (settings_) {
    (void)end(*settings_, kGiveUpGrace);  // one that ended is reaped before it is replaced
    settings_.reset();
  }
  auto started = start("vitreo-settings", "Settings", false);
  if (!started) return base::unexpected(started.error());
  settings_ = std::move(*started);
  return {};
}

base::Expected<Json> Device::ask(App* app, const Json::Array& request) {
  if (interrupted()) return base::unexpected("interrupted");
  if (!app || !app->running)
    return base::unexpected(std::string(app ? app->name() : "the app") + " is not running");
  std::optional<Json> reply;
  if (app->channel().send(request)) reply = app->channel().receive(hangLimit());
  return answer(app, std::move(reply));
}

base::Expected<Json> Device::answer(App* app, std::optional<Json> reply) {
  const bool garbage = reply && !reply->find("ok");  // not a reply at all
  if (!reply || garbage) {
    std::string what = giveUp(*app, garbage);
    if (interrupted()) return base::unexpected("interrupted");
    if (app == springboard_.get()) return recoverSpringBoard(what);
    return base::unexpected(std::move(what));
  }
  if (const Json* ok = reply->find("ok"); !ok->boolean() || !*ok->boolean()) {
    const Json* text = reply->find("error");
    return base::unexpected(text && text->string() ? *text->string() : "refused");
  }
  return std::move(*reply);
}

bool Device::closedOrEnded(App& app, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd watched[2] = {{app.channel().fd(), POLLIN, 0}, {app.pidfd(), POLLIN, 0}};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(watched, app.pidfd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (watched[1].revents) return true;  // it ended
    if (watched[0].revents) {
      // What it still sent is of no use now; end of file is its end.
      char chunk[4096];
      ssize_t n = ::read(app.channel().fd(), chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }
}

void Device::reapEnded() {
  for (auto& app : ended_) (void)end(*app, kEndGrace);
  ended_.clear();
}

base::Expected<void> Device::awaitRespring() {
  if (!springBoardRunning()) return base::unexpected("SpringBoard is not running");
  App& old = *springboard_;
  if (!closedOrEnded(old, std::chrono::seconds(10))) return base::unexpected("Apply did not end SpringBoard");
  old.running = false;
  device::forgetProcess(old.pid());
  reapEnded();
  ended_.push_back(std::move(springboard_));
  return bootSpringBoard();
}

base::Expected<void> Device::end(App& app, std::chrono::milliseconds grace) {
  if (app.status) return {};
  app.running = false;
  ::shutdown(app.channel().fd(), SHUT_RDWR);  // the app's request loop ends on end of file
  app.status = reap(app.pid(), app.pidfd(), grace);
  base::Expected<void> ended;
  if (!app.status) {
    // SIGKILL ends a stopped or spinning process alike.
    app.kill();
    app.status = reap(app.pid(), app.pidfd(), std::chrono::seconds(5));
    ended =
        base::unexpected(app.name() + " (pid " + std::to_string(app.pid()) + ") did not end and was killed");
  }
  device::forgetProcess(app.pid());
  return ended;
}

base::Expected<void> Device::shutdown() {
  // Every app is told first, then each is waited for: they end side by side.
  for (auto* app : {springboard_.get(), settings_.get()})
    if (app && !app->status) ::shutdown(app->channel().fd(), SHUT_RDWR);
  base::Expected<void> clean;
  for (auto* app : {springboard_.get(), settings_.get()})
    if (app)
      if (auto ended = end(*app, kEndGrace); !ended && clean) clean = ended;
  springboard_.reset();
  settings_.reset();
  for (auto& app : ended_)
    if (auto ended = end(*app, kEndGrace); !ended && clean) clean = ended;
  ended_.clear();
  return clean;
}

}  // namespace sim
