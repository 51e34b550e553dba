// NSTask: starting a program of the device as a process of its own.
//
// The launch path is a device path ("/usr/bin/killall"), mapped into the device root in the one place that
// maps paths (device/paths.h); the program runs with this process's environment and the device root in
// VITREO_DEVICE_ROOT, so it belongs to the same device. `launch` starts it with posix_spawn (no shell: the
// arguments reach the program as they are) and returns at once; a thread of its own waits for the process to
// end, so no ended child stays behind as a zombie, and records its status. A task launches at most once. A
// launch that cannot start (no launch path, an argument that is not a string, no device root, no executable)
// does nothing else and reports nothing.
//
// Every launch asked of any task in this process is kept in a record (launchedTasks), for tools that show
// the device's state.
//
// Thread safety: a task object belongs to the thread that configures and launches it; its status may be read
// from any thread. The record may be read and cleared from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_safety.h"
#include "objc/object.h"

namespace fnd {

// One launch, as it was asked for, and how its process has fared.
struct LaunchedTask {
  std::string launchPath;              // the device path
  std::vector<std::string> arguments;  // without the program name
  bool started = false;                // whether a process was started
  pid_t pid = 0;                       // its process identifier, when started
  bool ended = false;                  // whether that process has ended (and been reaped)
  int status = 0;                      // then its exit status, or 128 + the signal that ended it
};

// Every launch asked for in this process so far, in order.
std::vector<LaunchedTask> launchedTasks();
void clearLaunchedTasks();
// Waits until every process started by the launches recorded so far has ended, for at most `timeout`;
// whether they all have.
[[nodiscard]] bool waitForLaunchedTasks(std::chrono::milliseconds timeout);

class Task : public objc::Object {
 public:
  Task();

  objc::id launchPath() const { return launchPath_; }
  void setLaunchPath(const objc::id& path) { launchPath_ = path; }
  objc::id arguments() const { return arguments_; }
  void setArguments(const objc::id& arguments) { arguments_ = arguments; }

  void launch();

  // 0 until a process has started.
  pid_t processIdentifier() const;
  // Whether the process has started and not yet ended.
  bool isRunning() const;
  // The exit status (or 128 + the signal that ended it) once ended; 0 before.
  int terminationStatus() const;
  // Blocks until the process has ended; returns at once when none was started.
  void waitUntilExit() const;
  // The same, for at most `timeout`; whether it has ended (or never started).
  [[nodiscard]] bool waitUntilExit(std::chrono::milliseconds timeout) const;

  // Shared with the thread that waits for the process.
  struct State {
    mutable base::Mutex lock;
    std::condition_variable ended;
    pid_t pid VITREO_GUARDED_BY(lock) = 0;
    bool running VITREO_GUARDED_BY(lock) = false;
    int status VITREO_GUARDED_BY(lock) = 0;
  };

 private:
  objc::id launchPath_;
  objc::id arguments_;
  bool launched_ = false;
  std::shared_ptr<State> state_;
};

}  // namespace fnd
