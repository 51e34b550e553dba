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
#include <mutex>
#include <string_view>
#include <thread>

#include "device/install.h"
#include "device/packages.h"
#include "device/processes.h"
#include "support/arguments.h"

namespace sim {

namespace {

// How long an app may take to answer before it is given up on (Device::setHangLimit).
std::atomic<std::chrono::milliseconds::rep> hangLimitMs{30'000};
std::chrono::milliseconds hangLimit() {
  return std::chrono::milliseconds(hangLimitMs.load());
}
// How long an app that is done with may take to end before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(5);
constexpr auto kGiveUpGrace = std::chrono::seconds(1);
// The name of the project's own package, which the device runs unless told otherwise.
constexpr const char* kOwnPackage = "com.ondrel.vitreo";
// Rounds of delivery after a step at most (see settle): apps that post to each other without end.
constexpr int kSettleRounds = 1000;

// Every app alive (its pid, which leads its process group, and its pidfd), for interrupt(); an app is taken
// out before it is reaped, so its group's number cannot have gone to another process.
struct Live {
  pid_t pid;
  int pidfd;
};
std::mutex liveLock;
std::vector<Live> live;
std::atomic<bool> stopping{false};

void forgetLive(pid_t pid) {
  std::lock_guard guard(liveLock);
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
  std::lock_guard guard(liveLock);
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
  std::lock_guard guard(liveLock);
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

Device::Device(std::filesystem::path root, std::filesystem::path programs, bool scratch)
    : root_(std::move(root)), programs_(std::move(programs)), scratch_(scratch) {}

Device::~Device() {
  std::string ignored;
  shutdown(ignored);
}

std::filesystem::path Device::ownPackage(const std::filesystem::path& programs) {
  return programs.parent_path() / "packages" / VITREO_PACKAGE_FILE;
}

bool Device::install(std::string& error) {
  auto claimed = device::RootClaim::claim(root_);
  if (!claimed) {
    error = claimed.error();
    return false;
  }
  claim_ = std::move(*claimed);
  device::setRoot(root_, scratch_);
  if (auto installed = device::installSystemPrograms(programs_); !installed) {
    error = "cannot install the device's programs from " + programs_.string() + ": " + installed.error();
    return false;
  }
  if (auto opened = device::openPackageDatabase(); !opened) {
    error = opened.error();
    return false;
  }
  // The project's own package, built beside the programs, unless another was asked for; then the project's
  // is taken off a device that had it, so that what runs is what was asked for.
  const std::filesystem::path own = ownPackage(programs_);
  const std::filesystem::path& package = package_.empty() ? own : package_;
  auto installed = device::installPackage(package);
  if (!installed) {
    error = "cannot install " + installed.error();
    return false;
  }
  if (installed->name != kOwnPackage)
    for (const auto& p : device::installedPackages())
      if (p.name == kOwnPackage)
        if (auto removed = device::removePackage(kOwnPackage); !removed) {
          error = "cannot remove " + std::string(kOwnPackage) + " to run " + installed->name + ": " +
                  removed.error();
          return false;
        }
  return true;
}

bool Device::respring(std::string& error) {
  if (settings_) {
    std::string ignored;
    end(*settings_, kEndGrace, ignored);
    settings_.reset();
  }
  if (!springboard_) return true;
  if (springBoardRunning()) end(*springboard_, kEndGrace, error);
  springboard_.reset();
  return bootSpringBoard(error);
}

std::unique_ptr<App> Device::start(const std::string& program, const std::string& name, bool safeMode,
                                   std::string& error) {
  if (interrupted()) {
    error = "interrupted";
    return nullptr;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = "cannot make a control channel: " + std::string(std::strerror(errno));
    return nullptr;
  }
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
    error = "cannot start " + path + ": " + std::strerror(failed);
    return nullptr;
  }
  auto app = std::make_unique<App>(name, pid, ends[0]);
  auto ready = app->channel().receive(hangLimit());
  const Json* ok = ready ? ready->find("ok") : nullptr;
  if (ok && ok->boolean() && !*ok->boolean()) {
    // It could not start and said why.
    const Json* text = ready->find("error");
    std::string ignored;
    end(*app, kGiveUpGrace, ignored);
    error = name + " did not start: " + (text && text->string() ? *text->string() : "refused");
    return nullptr;
  }
  if (!ok || !ok->boolean()) {
    giveUp(*app, ready.has_value(), error);
    error += " while starting";
    return nullptr;
  }
  return app;
}

bool Device::bootSpringBoard(std::string& error, bool safeMode) {
  if (springBoardRunning()) {
    error = "SpringBoard is already running";
    return false;
  }
  springboard_ = start("vitreo-springboard", "SpringBoard", safeMode, error);
  if (!springboard_) {
    if (safeMode || interrupted()) return false;
    // A tweak that crashes SpringBoard as it loads: the device starts it again without tweaks.
    crash_ = error + "; the device started it again in safe mode, without tweaks";
    ++crashes_;
    return bootSpringBoard(error, true);
  }
  ++starts_;
  return settle(error);
}

void Device::giveUp(App& app, bool garbage, std::string& error) {
  app.running = false;
  std::string ignored;
  // One that answers garbage gets no grace: what it would do next cannot be trusted.
  bool killed = !end(app, garbage ? std::chrono::milliseconds(0) : kGiveUpGrace, ignored);
  std::string pid = "pid " + std::to_string(app.pid());
  if (killed)
    error =
        app.name() + (garbage ? " answered garbage" : " stopped answering") + " and was killed (" + pid + ")";
  else if (app.status && (WIFSIGNALED(*app.status) || WEXITSTATUS(*app.status) != 0))
    error = app.name() + " crashed (" + howItEnded(*app.status) + ", " + pid + ")";
  else
    error = app.name() + " ended unexpectedly (" + pid + ")";
}

bool Device::recoverSpringBoard(std::string& error) {
  springboard_.reset();
  crash_ = error + "; the device restarted it in safe mode, without tweaks";
  ++crashes_;
  if (interrupted() || !bootSpringBoard(error, true)) return false;
  error = crash_;
  return true;
}

bool Device::ensureSettings(std::string& error) {
  if (settingsRunning()) return true;
  if (settings_) {
    std::string ignored;
    end(*settings_, kGiveUpGrace, ignored);  // one that ended is reaped before it is replaced
    settings_.reset();
  }
  settings_ = start("vitreo-settings", "Settings", false, error);
  return settings_ != nullptr;
}

std::optional<Json> Device::ask(App* app, const Json::Array& request, std::string& error) {
  if (interrupted()) {
    error = "interrupted";
    return std::nullopt;
  }
  if (!app || !app->running) {
    error = std::string(app ? app->name() : "the app") + " is not running";
    return std::nullopt;
  }
  std::optional<Json> reply;
  if (app->channel().send(request)) reply = app->channel().receive(hangLimit());
  return answer(app, std::move(reply), error);
}

std::optional<Json> Device::answer(App* app, std::optional<Json> reply, std::string& error) {
  const bool garbage = reply && !reply->find("ok");  // not a reply at all
  if (!reply || garbage) {
    giveUp(*app, garbage, error);
    if (interrupted())
      error = "interrupted";
    else if (app == springboard_.get())
      recoverSpringBoard(error);
    return std::nullopt;
  }
  if (const Json* ok = reply->find("ok"); !ok->boolean() || !*ok->boolean()) {
    const Json* text = reply->find("error");
    error = text && text->string() ? *text->string() : "refused";
    return std::nullopt;
  }
  return reply;
}

namespace {

// What a flush reply says is still under way in its app, in words; empty when nothing is.
std::string underWay(const std::string& app, const Json& reply) {
  auto count = [&reply](const char* key) {
    const Json* n = reply.find(key);
    return n && n->number() ? static_cast<long long>(*n->number()) : 0;
  };
  std::vector<std::string> parts;
  auto plural = [](long long n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
  };
  if (long long ran = count("ran")) {
    std::string names;
    if (const Json* delivered = reply.find("delivered"); delivered && delivered->array())
      for (const Json& name : *delivered->array())
        if (name.string()) names += (names.empty() ? "" : ", ") + printable(*name.string(), 80);
    parts.push_back("ran " + plural(ran, "block") + (names.empty() ? "" : " delivering " + names));
  }
  if (long long busy = count("global")) parts.push_back(plural(busy, "block") + " on the global queue");
  if (long long waiting = count("outbox"))
    parts.push_back(plural(waiting, "notification") + " waiting for a peer");
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? app + " " : ", ") + part;
  return text;
}

}  // namespace

bool Device::settle(std::string& error) {
  if (interrupted()) {
    error = "interrupted";
    return false;
  }
  // A barrier: every app is asked at once to run what was posted to it (after the global queue's work, which
  // may post). Each says how many blocks it ran that no request sent (deliveries, and what they queued)
  // since it was last asked, and what is still under way: work on its global queue, notifications waiting
  // for a peer. Any of that may post to another app, so the apps are asked again until a round in which none
  // ran anything and none has anything under way. Apps that keep each other busy are an error that names
  // what was still under way, after kSettleRounds rounds or the hang limit.
  const auto deadline = std::chrono::steady_clock::now() + hangLimit();
  std::string pending;
  for (int round = 0; round < kSettleRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    std::vector<App*> apps;
    for (App* app : {springboard_.get(), settings_.get()})
      if (app && app->running) apps.push_back(app);
    std::vector<bool> sent;
    for (App* app : apps) sent.push_back(app->channel().send(Json::Array{"flush"}));
    // Every reply is read before any failure is acted on: restarting SpringBoard settles the device again,
    // which must not find the other app's reply still waiting.
    std::vector<std::optional<Json>> replies;
    for (size_t i = 0; i < apps.size(); ++i)
      replies.push_back(sent[i] ? apps[i]->channel().receive(hangLimit()) : std::nullopt);
    pending.clear();
    bool fine = true;
    for (size_t i = 0; i < apps.size(); ++i) {
      std::string problem;
      std::string name = apps[i]->name();
      auto reply = answer(apps[i], std::move(replies[i]), problem);
      if (!reply && fine) error = problem;
      fine = fine && reply.has_value();
      if (std::string busy = reply ? underWay(name, *reply) : ""; !busy.empty())
        pending += (pending.empty() ? "" : "; ") + busy;
    }
    if (!fine) return false;
    if (pending.empty()) return true;
  }
  error = "the apps did not settle: " + pending;
  return false;
}

bool Device::awaitRespring(std::string& error) {
  if (!springBoardRunning()) {
    error = "SpringBoard is not running";
    return false;
  }
  App& old = *springboard_;
  old.status = reap(old.pid(), old.pidfd(), std::chrono::seconds(10));
  if (!old.status) {
    error = "Apply did not end SpringBoard";
    return false;
  }
  old.running = false;
  device::forgetProcess(old.pid());
  springboard_.reset();
  return bootSpringBoard(error);
}

bool Device::end(App& app, std::chrono::milliseconds grace, std::string& error) {
  if (app.status) return true;
  app.running = false;
  ::shutdown(app.channel().fd(), SHUT_RDWR);  // the app's request loop ends on end of file
  app.status = reap(app.pid(), app.pidfd(), grace);
  bool clean = app.status.has_value();
  if (!clean) {
    // SIGKILL ends a stopped or spinning process alike.
    app.kill();
    app.status = reap(app.pid(), app.pidfd(), std::chrono::seconds(5));
    error = app.name() + " (pid " + std::to_string(app.pid()) + ") did not end and was killed";
  }
  device::forgetProcess(app.pid());
  return clean;
}

bool Device::shutdown(std::string& error) {
  // Every app is told first, then each is waited for: they end side by side.
  for (auto* app : {springboard_.get(), settings_.get()})
    if (app && !app->status) ::shutdown(app->channel().fd(), SHUT_RDWR);
  bool clean = true;
  for (auto* app : {springboard_.get(), settings_.get()})
    if (app && !end(*app, kEndGrace, error)) clean = false;
  springboard_.reset();
  settings_.reset();
  return clean;
}

}  // namespace sim
