// Starting, talking to, restarting and ending the device's app processes.
#include "device.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/install.h"
#include "device/paths.h"

extern char** environ;

namespace sim {

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(30);

// Waits up to `timeout` for the process to end; true when it has (and it is reaped).
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (ready <= 0) return false;
  }
  int status;
  return ::waitpid(pid, &status, fd >= 0 ? 0 : WNOHANG) == pid;
}

}  // namespace

Device::Device(std::filesystem::path root, std::filesystem::path programs)
    : root_(std::move(root)), programs_(std::move(programs)) {
  std::error_code error;
  std::filesystem::create_directories(root_, error);
  device::setRoot(root_);
}

Device::~Device() {
  std::string ignored;
  shutdown(ignored);
}

bool Device::install(std::string& error) {
  std::filesystem::path lib = programs_.parent_path() / "lib";
  if (!device::installTweak(lib / "Vitreo.dylib")) {
    error = "cannot install " + (lib / "Vitreo.dylib").string();
    return false;
  }
  if (!device::installSystemPrograms(programs_)) {
    error = "cannot install the device's programs from " + programs_.string();
    return false;
  }
  if (!device::installPreferenceBundle(lib / "VitreoPrefs.bundle")) {
    error = "cannot install " + (lib / "VitreoPrefs.bundle").string();
    return false;
  }
  return true;
}

std::unique_ptr<App> Device::start(const std::string& program, const std::string& name, bool safeMode,
                                   std::string& error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = "cannot make a control channel: " + std::string(std::strerror(errno));
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kControlDescriptor);
  std::string path = (programs_ / program).string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("VITREO_SAFE_MODE=") &&
        !std::string_view(*e).starts_with(std::string(dispatch::device_clock::kVariable) + "="))
      variables.emplace_back(*e);
  variables.emplace_back(std::string("VITREO_SAFE_MODE=") + (safeMode ? "1" : "0"));
  char time[64];
  std::snprintf(time, sizeof time, "%s=%.17g", dispatch::device_clock::kVariable, time_);
  variables.emplace_back(time);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  int failed = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed) {
    ::close(ends[0]);
    error = "cannot start " + path + ": " + std::strerror(failed);
    return nullptr;
  }
  auto app = std::make_unique<App>(name, pid, ends[0]);
  auto ready = app->channel().receive(kReplyTimeout);
  if (!ready || !ready->find("ok") || !*ready->find("ok")->boolean()) {
    end(*app, error);
    error = name + " did not start";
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
    if (safeMode) return false;
    // A tweak that crashes SpringBoard as it loads: the device starts it again without tweaks.
    crash_ = "SpringBoard crashed while starting; the device started it in safe mode, without tweaks";
    ++crashes_;
    return bootSpringBoard(error, true);
  }
  ++starts_;
  return settle(error);
}

bool Device::recoverSpringBoard(std::string& error) {
  std::string ignored;
  end(*springboard_, ignored);
  springboard_.reset();
  crash_ = "SpringBoard crashed; the device restarted it in safe mode, without tweaks";
  ++crashes_;
  if (bootSpringBoard(error, true)) error = crash_;
  return false;
}

bool Device::ensureSettings(std::string& error) {
  if (settingsRunning()) return true;
  settings_ = start("vitreo-settings", "Settings", false, error);
  return settings_ != nullptr;
}

std::optional<Json> Device::ask(App* app, const std::vector<std::string>& request, std::string& error) {
  if (!app || !app->running) {
    error = std::string(app ? app->name() : "the app") + " is not running";
    return std::nullopt;
  }
  Json::Array words;
  for (const auto& w : request) words.push_back(w);
  std::optional<Json> reply;
  if (app->channel().send(words)) reply = app->channel().receive(kReplyTimeout);
  if (!reply) {
    app->running = false;
    error = app->name() + " ended unexpectedly";
    if (app == springboard_.get()) recoverSpringBoard(error);
    return std::nullopt;
  }
  if (const Json* ok = reply->find("ok"); !ok || !ok->boolean() || !*ok->boolean()) {
    const Json* text = reply->find("error");
    error = text && text->string() ? *text->string() : "refused";
    return std::nullopt;
  }
  return reply;
}

bool Device::settle(std::string& error) {
  // Twice: what one app delivers may post to the other.
  for (int round = 0; round < 2; ++round)
    for (App* app : {springboard_.get(), settings_.get()})
      if (app && app->running && !ask(app, {"flush"}, error)) return false;
  return true;
}

bool Device::awaitRespring(std::string& error) {
  if (!springBoardRunning()) {
    error = "SpringBoard is not running";
    return false;
  }
  if (!waitForExit(springboard_->pid(), std::chrono::seconds(10))) {
    error = "Apply did not end SpringBoard";
    return false;
  }
  springboard_->running = false;
  springboard_.reset();
  return bootSpringBoard(error);
}

bool Device::end(App& app, std::string& error) {
  if (!app.running) {
    waitForExit(app.pid(), std::chrono::seconds(5));  // reaps one that ended on its own
    return true;
  }
  app.running = false;
  ::shutdown(app.channel().fd(), SHUT_RDWR);  // the app's request loop ends on end of file
  if (waitForExit(app.pid(), std::chrono::seconds(5))) return true;
  ::kill(app.pid(), SIGKILL);
  waitForExit(app.pid(), std::chrono::seconds(5));
  error = app.name() + " (pid " + std::to_string(app.pid()) + ") did not end and was killed";
  return false;
}

bool Device::shutdown(std::string& error) {
  bool clean = true;
  for (auto* app : {springboard_.get(), settings_.get()})
    if (app && !end(*app, error)) clean = false;
  springboard_.reset();
  settings_.reset();
  return clean;
}

}  // namespace sim
