// The live session that `vitreo-sim serve` holds: one device, run by the same Runner as `vitreo-sim run`,
// whose clock follows real time, and the record of every line the page ran.
//
// Every line from the page is parsed and checked as a scenario line and run by the runner; the page may not
// run a command that names a host file (artwork comes as bytes, see artwork()). A ticker thread runs `wait`
// for the time that passed, every 1/60 s while the screen changes and once a second when it is still; the
// time that passed before a line is waited before it runs (unless it is less than a frame of the live view,
// which passes into the next wait), and the clock starts again from the moment the line has run, so a fade or
// the dismissal a line starts plays at its speed however long the page was idle.
// The clock moves in whole milliseconds and the time waited is recorded as `wait` lines, so the session
// replays as a scenario to the same state. After each line that can change the screen, and each tick, the
// screen is taken at the phone's point size; a frame that differs from the last one gets the next number,
// and the listener hears of it at once. A frame is kept as its exact pixels and, encoded once, the part that
// changed since the frame before (a page showing that frame paints only the part); the whole frame is
// encoded only when someone asks for it. Frames are numbered within a session whose id the page is told with
// them, so a page that outlives a restart of the server sees the new device at once. All device work happens
// under one lock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "base/thread_safety.h"
#include "cg/bitmap.h"
#include "device.h"
#include "runner.h"
#include "support/json.h"

namespace sim {

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  // What a request gets: an HTTP status and a JSON body, and the milliseconds spent making the live frame
  // when the request made one (negative when it made none).
  struct [[nodiscard]] Answer {
    int status;
    Json body;
    double frameMilliseconds = -1;
  };
  // A picture for the live view: of frame `number` (numbers go up by one for each frame that differs), whose
  // whole size is `width` × `height` pixels, it shows `rect` (x, y, width, height): the whole frame, or the
  // part that changed since the frame before. `type` is the picture's MIME type.
  struct Frame {
    uint64_t number = 0;
    int width = 0, height = 0;
    std::array<int, 4> rect{};
    std::shared_ptr<const std::string> picture;
    const char* type = "image/jpeg";
  };
  // What changed since a waiter last looked: frames and lines run count up.
  struct Events {
    uint64_t frame = 0, lines = 0;
  };

  // `folder` holds the session's own files (the exact screen, uploaded artwork); it exists.
  Session(Device& device, std::filesystem::path folder);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Boots the device (boot, lock, and Settings started with the pane at the top of its list), renders the
  // first frame and starts the ticker.
  base::Expected<void> start();
  // Stops the ticker and wakes every waiter; the device is left to its owner.
  void stop();

  // One scenario line from the page: 200 {"ok": true, "output": [...], "frame": n}, 400 with the one-line
  // error a scenario gets, 403 for a command that names a host file, 413 once the record is as long as a
  // scenario `vitreo-sim run` reads may be.
  Answer command(const std::string& line);
  // Uploaded artwork: a picture that decodes is kept in the session folder (once, however often it is sent;
  // all of them together bounded), then `nowplaying` of it runs. 413 when the pictures kept or the record
  // would grow past their bounds.
  Answer artwork(const std::string& bytes);
  // The screen now as a reference picture in the session folder, and the line `expect-screen` of it run and
  // recorded: 200 {"ok": true, "line": ..., "frame": n}.
  Answer snapshot();
  // The session in one .tar.gz (a folder "vitreo-session" holding session.scenario, the references its
  // checks name and the uploaded artwork).
  base::Expected<std::string> archive();
  Json state();
  // The specifiers Settings loaded, with their values now, and the keys set since SpringBoard last started
  // ("waitingForApply": the lock screen shows them once Apply restarts it).
  Answer specifiers();
  // The screen now as PNG.
  base::Expected<std::string> screenPng();
  // The session as a scenario (every line run, with the time between them as `wait`), the names of the
  // artwork it refers to (beside it), and the state now.
  Json saved();
  // An uploaded artwork file by the name saved() gives it; nothing for any other name.
  std::optional<std::string> artworkFile(const std::string& name);

  // The whole frame now, as JPEG (no picture before the first frame).
  Frame frame();
  // What a page that shows frame `shown` paints to show the frame now: the part that changed, when `shown`
  // is the frame just before, else the whole frame.
  Frame frameSince(uint64_t shown);
  uint64_t frameNumber();
  // This session's id: random, so that frame numbers of a server started again are told apart.
  const std::string& id() const { return id_; }
  Events events();
  // Called with the events now after each new frame and each line run (on the thread that made them, under
  // the session's event lock: it must only hand them on); empty for none.
  void setListener(std::function<void(Events)> listener);
  bool stopping();

 private:
  // Runs already checked lines under the device lock; a failure says why (without a file or line).
  base::Expected<void> runLines(const std::string& text, std::vector<std::string>* output = nullptr)
      VITREO_REQUIRES(deviceLock_);
  // Runs a line the page may run, records it and makes its frame; under the device lock.
  Answer runLine(const std::string& line) VITREO_REQUIRES(deviceLock_);
  // A line the page ran, after the time waited since the one before.
  void record(const std::string& line) VITREO_REQUIRES(deviceLock_);
  // The record as a scenario file.
  std::string scenarioText() const VITREO_REQUIRES(deviceLock_);
  // Waits the whole milliseconds that passed since the clock last moved: how many, or why the wait failed.
  base::Expected<int64_t> catchUp(Clock::time_point now) VITREO_REQUIRES(deviceLock_);
  // Whether `line` (and the wait before it) still fits the record.
  bool recordHolds(const std::string& line) const VITREO_REQUIRES(deviceLock_);
  // Renders the live frame; a new number when it differs. Under the device lock.
  base::Expected<void> renderFrame(bool byTick = false) VITREO_REQUIRES(deviceLock_);
  // Tells the listener of the events now; under the event lock.
  void announce() VITREO_REQUIRES(eventLock_);
  void tick();
  void tickerLoop();

  Runner runner_ VITREO_GUARDED_BY(deviceLock_);
  std::filesystem::path folder_;
  std::string id_;

  // A recorded line and the milliseconds waited before it.
  struct Recorded {
    int64_t waitedBefore;
    std::string line;
  };

  base::Mutex deviceLock_;  // the device, the runner and the record
  std::vector<Recorded> lines_ VITREO_GUARDED_BY(deviceLock_);
  // Milliseconds waited since the last recorded line.
  int64_t unrecordedWait_ VITREO_GUARDED_BY(deviceLock_) = 0;
  // lastTick_: the real time up to which the device's clock has moved.
  Clock::time_point lastTick_ VITREO_GUARDED_BY(deviceLock_), lastChange_ VITREO_GUARDED_BY(deviceLock_),
      lastRender_ VITREO_GUARDED_BY(deviceLock_);
  // The app in front has a block due within a second (renderFrame).
  bool dueSoon_ VITREO_GUARDED_BY(deviceLock_) = false;
  // When the app in front's next block falls due, in device seconds after the last frame (none: nothing is
  // due), and the device seconds waited since that frame: a clock that has not reached it changed nothing.
  std::optional<double> dueAfterFrame_ VITREO_GUARDED_BY(deviceLock_);
  double waitedSinceFrame_ VITREO_GUARDED_BY(deviceLock_) = 0;
  std::vector<std::string> waiting_
      VITREO_GUARDED_BY(deviceLock_);  // keys set since SpringBoard last started
  int startsSeen_ VITREO_GUARDED_BY(deviceLock_) = 0;
  // Of the saved record: the lines with their ends, kWaitLine for each wait.
  size_t recordBytes_ VITREO_GUARDED_BY(deviceLock_) = 0;
  int artworkCount_ VITREO_GUARDED_BY(deviceLock_) = 0;
  int snapshots_ VITREO_GUARDED_BY(deviceLock_) = 0;
  std::vector<std::string> artworkNames_ VITREO_GUARDED_BY(deviceLock_);
  // The uploaded pictures kept in the folder, each once: a picture sent again is the same file.
  struct Upload {
    std::string name;
    size_t size, hash;
  };
  std::vector<Upload> uploads_ VITREO_GUARDED_BY(deviceLock_);
  size_t uploadBytes_ VITREO_GUARDED_BY(deviceLock_) = 0;
  base::Mutex uploadLock_;  // one upload at a time (taken before deviceLock_)

  // The live frame now: its exact pixels, the picture of what changed since the frame before, and the whole
  // frame's picture once it has been asked for.
  struct Shown {
    uint64_t number = 0;
    cg::Bitmap pixels;
    Frame patch;
    std::once_flag encoded;
    Frame whole;
  };
  static const Frame& whole(Shown& shown);
  // The memory file the app in front puts the live frame's pixels into (-1 before the first frame).
  int liveFile_ VITREO_GUARDED_BY(deviceLock_) = -1;

  base::Mutex eventLock_;  // what follows, and the ticker's wait
  std::condition_variable changed_;
  std::shared_ptr<Shown> shown_ VITREO_GUARDED_BY(eventLock_);
  std::function<void(Events)> listener_ VITREO_GUARDED_BY(eventLock_);
  uint64_t linesRun_ VITREO_GUARDED_BY(eventLock_) = 0;
  bool stopping_ VITREO_GUARDED_BY(eventLock_) = false;

  std::thread ticker_;
};

}  // namespace sim
