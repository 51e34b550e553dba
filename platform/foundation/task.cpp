// NSTask: programs of the device started with posix_spawn, each reaped by a thread that waits for it.
#include "foundation/task.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "base/never_destroyed.h"
#include "device/paths.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "objc/define.h"

extern char** environ;

namespace fnd {
namespace {

// Each launch with the state its reaper fills in (none for a launch that did not start).
struct Entry {
  LaunchedTask launch;
  // Shared with the Task and its reaper, so the outcome can still be read here after the Task is
  // gone.
  std::shared_ptr<Task::State> state;
};

// Where both locks are needed, this one is taken before a State's lock, as launchedTasks() does.
// Taking them the other way round elsewhere could deadlock.
base::Mutex recordLock;
std::vector<Entry>& record() VITREO_REQUIRES(recordLock) {
  static base::NeverDestroyed<std::vector<Entry>> launches;
  return *launches;
}

void remember(const LaunchedTask& launch, std::shared_ptr<Task::State> state = nullptr) {
  base::MutexLock guard(recordLock);
  record().push_back({launch, std::move(state)});
}

// The list points into the strings themselves, so texts must stay alive and unchanged while it is
// in use. The closing null marks the end for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& t : texts) list.push_back(t.data());
  list.push_back(nullptr);
  return list;
}

// Waits for the process to end and records how it ended.
void reap(std::shared_ptr<Task::State> state, pid_t pid) {
  int status = 0;
  // A signal handled by this thread can interrupt the wait before the process has ended, so it is
  // tried again.
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  {
    base::MutexLock guard(state->lock);
    state->running = false;
    // A process killed by a signal reports 128 plus its number, as shells do: signal 9 gives 137,
    // while exit(3) gives 3.
    state->status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  state->ended.notify_all();
}

}  // namespace

// Returns copies. The stored launch is never updated, so how each process ended is filled in from
// its State at the time of the call.
std::vector<LaunchedTask> launchedTasks() {
  base::MutexLock guard(recordLock);
  std::vector<LaunchedTask> launches;
  for (const Entry& entry : record()) {
    launches.push_back(entry.launch);
    if (entry.state) {
      base::MutexLock stateGuard(entry.state->lock);
      launches.back().ended = !entry.state->running;
      launches.back().status = entry.state->status;
    }
  }
  return launches;
}

bool waitForLaunchedTasks(std::chrono::milliseconds timeout) {
  // One deadline covers all the waits: with 500 ms and three tasks the call takes about 500 ms at
  // most, not 1500.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The states are copied so that recordLock is free during the waits and other threads can still
  // launch. Tasks launched after the copy are not waited for.
  std::vector<std::shared_ptr<Task::State>> states;
  {
    base::MutexLock guard(recordLock);
    for (const Entry& entry : record())
      if (entry.state) states.push_back(entry.state);
  }
  for (const auto& state : states) {
    base::MutexLock guard(state->lock);
    if (!state->ended.wait_until(guard.native(), deadline,
                                 [&]() VITREO_REQUIRES(state->lock) { return !state->running; }))
      return false;
  }
  return true;
}

// Only forgets the launches. Running processes go on, and their reapers hold the states they need.
void clearLaunchedTasks() {
  base::MutexLock guard(recordLock);
  record().clear();
}

Task::Task() : state_(std::make_shared<State>()) {}

void Task::launch() {
  if (launched_) return;
  // Set before the path is checked, so a call without a usable path also spends the one launch,
  // and leaves no record.
  launched_ = true;
  auto path = text(launchPath_);
  if (!path) return;
  // Without a device root there is no device to run the program on.
  bool usable = !device::root().empty();

  LaunchedTask launch{*path, {}, false, 0};
  if (auto list = objc::cast<Array>(arguments_)) {
    for (const objc::id& item : list->items()) {
      auto argument = text(item);
      if (argument)
        launch.arguments.push_back(*argument);
      else
        usable = false;
    }
  }
  // Recorded without a state, so waitForLaunchedTasks() passes over it.
  if (!usable) {
    remember(launch);
    return;
  }

  // The program sees its device path as argv[0], while the file actually started is the host path
  // below.
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argvPointers = pointers(argv);
  std::string program = device::hostPath(*path).string();
  pid_t pid = 0;
  // The environment carries the device root, so the program belongs to the same device.
  std::vector<std::string> variables = device::childEnvironment();
  std::vector<char*> envp = pointers(variables);
  // posix_spawn returns an error number rather than setting -1, hence the comparison with 0.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argvPointers.data(), envp.data()) != 0) {
    remember(launch);
    return;
  }
  {
    // Must happen before the reaper starts. If a short process were reaped first, running would be
    // set back to true afterwards and waiters would never wake.
    base::MutexLock guard(state_->lock);
    state_->pid = pid;
    state_->running = true;
  }
  launch.started = true;
  launch.pid = pid;
  remember(launch, state_);
  // The thread gets its own reference to the state, so the Task may be destroyed while the process
  // runs.
  std::thread(reap, state_, pid).detach();
}

pid_t Task::processIdentifier() const {
  base::MutexLock guard(state_->lock);
  return state_->pid;
}

bool Task::isRunning() const {
  base::MutexLock guard(state_->lock);
  return state_->running;
}

// Gives 0 while the process runs, so a caller needs isRunning() to tell that from a successful
// exit.
int Task::terminationStatus() const {
  base::MutexLock guard(state_->lock);
  return state_->running ? 0 : state_->status;
}

void Task::waitUntilExit() const {
  base::MutexLock guard(state_->lock);
  state_->ended.wait(guard.native(), [&]() VITREO_REQUIRES(state_->lock) { return !state_->running; });
}

// Returns false if the process is still running when the timeout passes; the process itself is
// left alone.
bool Task::waitUntilExit(std::chrono::milliseconds timeout) const {
  base::MutexLock guard(state_->lock);
  return state_->ended.wait_for(guard.native(), timeout,
                                [&]() VITREO_REQUIRES(state_->lock) { return !state_->running; });
}

namespace {

int32_t processIdentifierOf(objc::id self, objc::SEL) {
  return static_cast<Task*>(self.get())->processIdentifier();
}
int32_t terminationStatusOf(objc::id self, objc::SEL) {
  return static_cast<Task*>(self.get())->terminationStatus();
}
// waitUntilExit has two overloads, and this wrapper settles on the one without a timeout for the
// message.
void waitUntilExitOf(objc::id self, objc::SEL) {
  static_cast<Task*>(self.get())->waitUntilExit();
}

}  // namespace

void registerTaskClass() {
  objc::ClassBuilder<Task>("NSTask", objc::NSObjectClass())
      .method<&Task::launchPath>(msg::launchPath)
      .method<&Task::setLaunchPath>(msg::setLaunchPath)
      .method<&Task::arguments>(msg::arguments)
      .method<&Task::setArguments>(msg::setArguments)
      .method<&Task::launch>(msg::launch)
      .method<&Task::isRunning>(msg::isRunning)
      .imp(msg::processIdentifier, &processIdentifierOf)
      .imp(msg::waitUntilExit, &waitUntilExitOf)
      .imp(msg::terminationStatus, &terminationStatusOf);
}

}  // namespace fnd
