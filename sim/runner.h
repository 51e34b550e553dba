// Running a scenario on a device: each command's effects are complete before the next one runs.
//
// The commands themselves are the rows of commands.cpp; what they do to the device goes through the calls
// below. A rehearsal (a runner without a device) takes every command through its argument conversion and
// skips what would reach the apps, the output folder or the terminal, answering as a device that has just
// been made (files in the device root are still written): the fuzz target runs scenarios this way.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "cg/bitmap.h"
#include "commands.h"
#include "device.h"
#include "render_writer.h"
#include "scenario.h"
#include "support/json.h"

namespace sim {

class Runner {
 public:
  // `progress`: print one line per step (the demo does).
  Runner(Device& device, std::filesystem::path output, bool progress)
      : device_(&device), output_(std::move(output)), progress_(progress) {}
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // A rehearsal, on the device root set now, with renders named inside `output` but not written.
  explicit Runner(std::filesystem::path output)
      : device_(nullptr), output_(std::move(output)), progress_(false) {}

  // Runs every command; fails when one failed (the error names the file and line). Failed checks do not stop
  // the run; they are counted.
  base::Expected<void> run(const Scenario& scenario);
  int failedChecks() const { return failedChecks_; }
  // Whether SpringBoard crashed during the run (the device went on in safe mode).
  bool crashed() const { return crashed_; }
  base::Expected<Json> dump();

  // For the commands.
  bool rehearsal() const { return !device_; }
  // A line of the command's output (standard output), a progress line (only when asked for) and a failed
  // check or crash (standard error); a rehearsal prints nothing.
  void print(const std::string& line) const;
  // Keeps the command output and failed checks in `lines` (instead of printing them) while set; null prints
  // again. The live page answers each line with what it printed.
  void capture(std::vector<std::string>* lines) { captured_ = lines; }
  void say(const std::string& line) const;
  void report(const std::string& line) const;
  void countFailedCheck() { ++failedChecks_; }
  const std::filesystem::path& output() const { return output_; }
  base::Expected<void> boot();
  // A request to SpringBoard (which must be running) or to Settings (started when needed).
  base::Expected<Json> askSpringBoard(const Json::Array& request);
  base::Expected<Json> askSettings(const Json::Array& request);
  // A request to the app in front.
  base::Expected<Json> askFront(const Json::Array& request);
  // The command sent as it is (requestOf) to where its row runs it: SpringBoard, Settings, the app in front,
  // or every running app (whose replies are not kept).
  base::Expected<Json> forward(const Command& command);
  // A render request ("render", FILE, FACTOR, ...) for what the device's screen shows now: the app in front's
  // screen, or SpringBoard's while its lock screen covers it, or, while the lock screen is moved off its
  // place over Settings, SpringBoard's down to the lock screen's bottom edge and Settings' below it.
  base::Expected<Json> askScreen(const Json::Array& request);
  bool settingsInFront() const { return device_ && device_->front() == Device::Front::Settings; }
  // The Settings icon is tapped: Settings (started when needed) comes in front; an error while locked or
  // with Settings in front already.
  base::Expected<void> openSettings();
  // The home screen comes in front; Settings, when it was in front, goes to the background still running.
  // An error while locked.
  base::Expected<void> goHome();
  // The lock screen comes over the app in front, which stays in front beneath it: unlocking uncovers it.
  base::Expected<void> lock();
  // The finger (one, uikit/touch.h). It lands on the lock screen while that shows there, else on the app in
  // front, which keeps the touch until the finger lifts; the moves advance every app's clock. A tap (down
  // and up at once) or a lift that opened Settings brings it in front; one that launched Apply's restart
  // waits for SpringBoard to start again.
  base::Expected<void> touchDown(double x, double y);
  base::Expected<void> touchMove(double x, double y, double seconds);
  base::Expected<void> touchUp();
  base::Expected<void> tap(double x, double y);
  // A request to every running app.
  base::Expected<void> askEveryApp(const Json::Array& request);
  // After "Apply": SpringBoard restarts, is told again what plays and comes up locked, its home screen
  // beneath the lock screen; Settings runs on in the background.
  base::Expected<void> awaitRespring();
  // After a package was installed or removed: SpringBoard restarts (when it ran), is told again what plays
  // and comes up locked; Settings ends.
  base::Expected<void> respring();
  // The device's clock (dispatch/device_clock.h): `wait` moves it, `clock` sets it.
  void advanceClock(double seconds) {
    if (device_) device_->advanceClock(seconds);
  }
  void setClock(dispatch::device_clock::Seconds time) {
    if (device_) device_->setClock(time);
  }
  // What is wrong with a wait of `seconds` on this device now (waitProblem); nothing in a rehearsal.
  std::optional<std::string> waitProblemNow(double seconds) const {
    return device_ ? waitProblem(device_->time(), device_->waited(), seconds) : std::nullopt;
  }
  // The app in front's screen, `shrink` times smaller, into `file` (PNG, or JPEG for ".jpg"): the app hands
  // over its pixels and the file is written in the background; a failure found then is reported at the end
  // of the run with `where`, the render's line.
  base::Expected<void> render(const std::filesystem::path& file, int shrink, const std::string& where);
  // What the app in front shows now, exact (its pixels come through a memory file of the simulator's);
  // a failure when it gave no picture. Empty in a rehearsal.
  base::Expected<cg::Bitmap> screen();
  // The folder of the scenario that runs, where references are found.
  const std::filesystem::path& folder() const { return folder_; }
  // Whether `expect-screen` and `expect-tree` rewrite their references instead of comparing (`--record`).
  bool recording() const { return recording_; }
  void setRecording(bool recording) { recording_ = recording; }
  // Waits for the renders' files: for a line that reads files on the host. A write that failed is the
  // error, reported at its render's line.
  base::Expected<void> awaitRenders() {
    if (rehearsal()) return {};
    auto written = renders_.wait();
    if (!written) failedRender_ = renders_.failedLine();
    return written;
  }
  // Told of each PNG render once its file is written (on the writer's thread): the demo's contact sheet.
  void onRendered(RenderWriter::Written written) { renders_.onWritten(std::move(written)); }
  int springBoardStarts() const { return device_ ? device_->springBoardStarts() : 0; }
  // What plays now: the device keeps playing across SpringBoard's restarts, so a new SpringBoard is told
  // again.
  Json::Array nowPlaying;

 private:
  // SpringBoard (re)started: it is told what plays, and locks.
  base::Expected<void> lockAfterStart();
  // What a tap or a lift did, from the app's reply.
  base::Expected<void> afterTouch(const Json& reply, bool fromSettings);
  // The memory file an app's screen is put into for another's to lie over (-1 until first needed).
  base::Expected<std::string> underlayPath();
  // A request to one app, through the device.
  base::Expected<Json> askApp(App* app, const Json::Array& request);

  Device* device_;  // null in a rehearsal
  std::filesystem::path output_, folder_;
  bool progress_;
  bool recording_ = false;
  int failedChecks_ = 0;
  bool crashed_ = false;
  std::vector<std::string>* captured_ = nullptr;
  // The app whose view the finger's touch went to, while it is down.
  enum class Finger { Up, SpringBoard, Settings } finger_ = Finger::Up;
  int underlay_ = -1;
  RenderWriter renders_{output_};
  std::string failedRender_;  // the line of a render whose file could not be written, once found
};

// Tries every `set` line of the scenario, in order, through the pane's own cells on a scratch device of its
// own (a fresh root, removed afterwards), so that a value a cell refuses (an unknown key, a number the slider
// does not take, text that is not a colour) stops the scenario before any line runs. True when there is
// nothing to refuse; else fails with the file and line. Run it before the real device is made:
// it moves the process's device root. `holding` is told the scratch root once it is made and an empty path
// once it is gone, so that an interrupted run can remove it.
base::Expected<void> checkSettingsOnScratchDevice(
    const Scenario& scenario, const std::filesystem::path& programs,
    const std::function<void(const std::filesystem::path&)>& holding = {});

}  // namespace sim
