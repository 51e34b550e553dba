// The simulated device as vitreo-sim runs it: a device root with the tweak and the preference bundle
// installed, and the app processes (SpringBoard, Settings) it starts, talks to over their control channels,
// and restarts.
//
// The simulator is the device's launcher: when SpringBoard ends (as "killall backboardd" makes it), the
// device starts it again, which loads the tweak afresh. An app that ends on its own, stops answering or
// answers garbage is given up on: killed (SIGKILL after a short grace), reaped and dropped from the process
// table, and SpringBoard is started again in safe mode. Every app process is ended when the device goes away,
// and at once when the simulator is interrupted (Device::interrupt, from any thread).
//
// The device root is held for as long as the device lives (device::RootClaim): one simulator per root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "device/paths.h"
#include "dispatch/device_clock.h"
#include "support/channel.h"
#include "support/json.h"

namespace sim {

class App {
 public:
  App(std::string name, pid_t pid, int fd);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  // A pidfd of the process (held until it is reaped), or -1 where the kernel has none.
  int pidfd() const { return pidfd_; }
  Channel& channel() { return channel_; }
  // Kills it and the process group it leads (what it started). Only before it is reaped.
  void kill() const;
  // Answering requests; false once it ended or was given up on.
  bool running = true;
  // Its wait status once reaped.
  std::optional<int> status;

 private:
  std::string name_;
  pid_t pid_;
  int pidfd_;
  Channel channel_;
};

class Device {
 public:
  // A device at `root`, with programs from `programs` (the build's bin folder). Nothing is touched until
  // install().
  // A `scratch` root is removed after the run: its files are not waited onto the disk.
  Device(std::filesystem::path root, std::filesystem::path programs, bool scratch = false);
  ~Device();

  // The project's own package, built beside the programs in `programs` (the build's bin folder).
  static std::filesystem::path ownPackage(const std::filesystem::path& programs);
  // Claims the root (a new or empty folder, or one that is a device root already, held by no other
  // simulator) and lays out the device: its own programs, its package database, and a package installed
  // through it: the project's own (the tweak and the preference bundle), or the one usePackage named.
  [[nodiscard]] base::Expected<void> install();
  // The package (a .deb on the host) the device runs instead of the project's own; before install().
  void usePackage(std::filesystem::path deb) { package_ = std::move(deb); }
  // A respring, as a package manager does after installing or removing: SpringBoard ends and starts again,
  // loading the tweaks afresh, and Settings ends (it starts again when needed, with the entries as they
  // are now). Nothing happens to an app that is not running.
  [[nodiscard]] base::Expected<void> respring();

  // Starts SpringBoard; in safe mode it loads no tweaks. One that crashes as it loads the tweaks is started
  // again in safe mode (crash() says so), which is a success.
  [[nodiscard]] base::Expected<void> bootSpringBoard(bool safeMode = false);
  // What SpringBoard's last crash was (empty when none): the device restarted it in safe mode.
  const std::string& crash() const { return crash_; }
  int crashes() const { return crashes_; }
  bool springBoardRunning() const { return springboard_ && springboard_->running; }
  int springBoardStarts() const { return starts_; }
  // Settings is started the first time something needs the pane (again after it ended).
  [[nodiscard]] base::Expected<void> ensureSettings();
  bool settingsRunning() const { return settings_ && settings_->running; }

  // A request to one app; its reply, or why there is none: the app failed or refused it.
  [[nodiscard]] base::Expected<Json> ask(App* app, const Json::Array& request);
  App* springBoard() { return springboard_.get(); }
  App* settings() { return settings_.get(); }

  // Lets every app deliver what the others have posted, until none has anything left to deliver
  // (settle.cpp).
  [[nodiscard]] base::Expected<void> settle();
  // After "Apply": waits for SpringBoard to end, then starts it again. SpringBoard closes its channel as it
  // ends, and the next one starts then, while the kernel still takes the old one's memory back (it is
  // reaped later).
  [[nodiscard]] base::Expected<void> awaitRespring();
  // The device's time (dispatch/device_clock.h), which an app started now takes over: `wait` moves it,
  // `clock` sets it.
  void advanceClock(double seconds) {
    time_ += seconds;
    waited_ += seconds;
  }
  void setClock(dispatch::device_clock::Seconds time) { time_ = static_cast<double>(time); }
  double time() const { return time_; }
  // Seconds of `wait` since the device was made: every app's own clock has moved at most this far.
  double waited() const { return waited_; }
  dispatch::device_clock::Seconds clockTime() const {
    return static_cast<dispatch::device_clock::Seconds>(std::floor(time_));
  }

  // The app in front, whose screen the device shows: SpringBoard (lock screen or home screen) or Settings.
  // Settings is in front only while it runs; one that ended leaves SpringBoard in front.
  enum class Front { SpringBoard, Settings };
  Front front() const {
    return front_ == Front::Settings && settingsRunning() ? Front::Settings : Front::SpringBoard;
  }
  void setFront(Front front) { front_ = front; }

  // Ends every app; a failure names one that would not end and had to be killed.
  [[nodiscard]] base::Expected<void> shutdown();

  // Kills every app of every device now and starts no more: the simulator was interrupted. Any thread.
  static void interrupt();
  static bool interrupted();

  // How long an app may take to answer a request (or to start) before it is given up on, for every device
  // of the simulator: 30 s unless the simulator is told otherwise (--hang-limit, VITREO_HANG_LIMIT), as the
  // tests of apps that hang are, so that they need not wait half a minute.
  static void setHangLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds hangLimit();

 private:
  // What ask makes of the app's reply (nothing when it sent none): the results, or why there are none.
  base::Expected<Json> answer(App* app, std::optional<Json> reply);
  // Starts `program` from the programs folder as the app `name` and waits for it to say it is ready.
  base::Expected<std::unique_ptr<App>> start(const std::string& program, const std::string& name,
                                             bool safeMode);
  // The app failed a request (`garbage`: it answered with something other than a reply): reaps it, killing it
  // when it is still there; returns what happened, in words.
  std::string giveUp(App& app, bool garbage);
  // SpringBoard was given up on (`what` says how): starts it again in safe mode. The request still failed:
  // the failure says what happened and that it runs again, or why it could not be started.
  base::Unexpected recoverSpringBoard(const std::string& what);
  // Waits up to `timeout` for the app to close its channel or end; false when it did neither.
  static bool closedOrEnded(App& app, std::chrono::milliseconds timeout);
  // Reaps the SpringBoards Apply ended.
  void reapEnded();
  // Ends the app: closes its channel, waits `grace` for it to end, then kills it; always reaps it. A failure
  // when it had to be killed.
  [[nodiscard]] base::Expected<void> end(App& app, std::chrono::milliseconds grace);

  std::filesystem::path root_, programs_, package_;
  bool scratch_ = false;
  device::RootClaim claim_;
  std::unique_ptr<App> springboard_, settings_;
  // SpringBoards that Apply ended: they closed their channel and are on their way out; reaped at the next
  // respring or when the device ends.
  std::vector<std::unique_ptr<App>> ended_;
  int starts_ = 0;
  Front front_ = Front::SpringBoard;
  std::string crash_;
  int crashes_ = 0;
  double time_ = static_cast<double>(dispatch::device_clock::startTime());
  double waited_ = 0;
};

}  // namespace sim
