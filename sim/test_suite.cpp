// Running scenarios as tests: in processes of their own, several at a time, with JUnit XML and watching.
#include "test_suite.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/expected.h"
#include "base/thread_safety.h"
#include "device/files.h"
#include "support/arguments.h"

extern char** environ;

namespace sim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Test {
  std::string shown;  // as the paths named it: what its run's messages begin with
  fs::path file;
  fs::path output;  // its run's output folder
};

struct Result {
  bool ran = false, passed = false;
  double seconds = 0;
  std::string out, err;
  std::string failure;  // the first failing line, or what became of the run
  bool sameAs(const Result& other) const {
    return ran == other.ran && passed == other.passed && failure == other.failure;
  }
};

// The runs going on, for stopTests().
base::Mutex runningLock;
std::set<pid_t> running VITREO_GUARDED_BY(runningLock);
bool stopping VITREO_GUARDED_BY(runningLock) = false;

bool stopped() {
  base::MutexLock guard(runningLock);
  return stopping;
}

// ---- Finding the scenarios ------------------------------------------------------------------------------

// Every scenario the paths name, in order (a folder's sorted by path), each once; a failure when a path names
// nothing or there is no scenario at all.
base::Expected<std::vector<Test>> collect(const TestOptions& options) {
  std::vector<Test> tests;
  std::set<fs::path> seen;
  std::set<std::string> outputs;
  auto add = [&](const fs::path& file, const std::string& shown, fs::path name) {
    std::error_code ignored;
    if (!seen.insert(fs::weakly_canonical(file, ignored)).second) return;
    // Each its own output folder, named after it; a second of the same name is numbered.
    name.replace_extension();
    std::string base = name.lexically_normal().string(), chosen = base;
    for (int n = 2; !outputs.insert(chosen).second; ++n) chosen = base + "-" + std::to_string(n);
    tests.push_back({shown, file, options.output / chosen});
  };
  for (const std::string& path : options.paths) {
    std::error_code failed;
    const fs::file_status status = fs::status(path, failed);
    if (fs::is_regular_file(status)) {
      add(path, path, fs::path(path).filename());
    } else if (fs::is_directory(status)) {
      std::vector<fs::path> found;
      for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, failed),
           end;
           !failed && it != end; it.increment(failed))
        if (it->path().extension() == ".scenario" && it->is_regular_file(failed)) found.push_back(it->path());
      std::sort(found.begin(), found.end());
      for (const fs::path& file : found) {
        fs::path relative = file.lexically_relative(path);
        add(file, (fs::path(path) / relative).lexically_normal().string(), relative);
      }
    } else {
      return base::unexpected("no scenario file or folder " + quote(path));
    }
  }
  if (tests.empty()) return base::unexpected("no *.scenario files in the paths named");
  return tests;
}

// ---- Running one --------------------------------------------------------------------------------------

// What a run printed is kept up to this much a stream; more is cut.
constexpr size_t kMaxKept = size_t(1) << 20;

void keep(std::string& text, const char* bytes, size_t n, bool& cut) {
  size_t room = kMaxKept - std::min(kMaxKept, text.size());
  text.append(bytes, std::min(n, room));
  cut = cut || n > room;
}

// The first line of a failure: the first line on standard error that names the scenario's line, else the
// first line there, else how the run ended.
std::string firstFailure(const Test& test, const std::string& err, int status) {
  std::string first;
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.starts_with(test.shown + ":")) return line;
    if (first.empty()) first = line;
  }
  if (!first.empty()) return test.shown + ": " + first;
  if (WIFSIGNALED(status)) return test.shown + ": ended by signal " + std::to_string(WTERMSIG(status));
  return test.shown + ": exited with status " + std::to_string(WEXITSTATUS(status));
}

Result runOne(const TestOptions& options, const Test& test) {
  Result result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.failure = test.shown + ": cannot start its run: " + std::strerror(errno);
    return result;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    result.failure = test.shown + ": cannot start its run: " + std::strerror(errno);
    ::close(out[0]), ::close(out[1]);
    return result;
  }
  std::vector<std::string> arguments{options.program.string(), "run", test.shown, "--out",
                                     test.output.string()};
  if (options.record) arguments.push_back("--record");
  arguments.insert(arguments.end(), options.runOptions.begin(), options.runOptions.end());
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const auto started = Clock::now();
  pid_t pid = 0;
  int spawned = 0;
  {
    base::MutexLock guard(runningLock);
    spawned = stopping ? ECANCELED : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (spawned == 0) running.insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]), ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]), ::close(err[0]);
    result.failure = test.shown + (spawned == ECANCELED
                                       ? ": not run (interrupted)"
                                       : ": cannot start its run: " + std::string(std::strerror(spawned)));
    return result;
  }
  result.ran = true;
  bool cutOut = false, cutErr = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else if (k == 0) {
        keep(result.out, buffer, size_t(n), cutOut);
      } else {
        keep(result.err, buffer, size_t(n), cutErr);
      }
    }
  }
  for (pollfd& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // Waited for without reaping first, so that stopTests() never signals a process ID used again.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    base::MutexLock guard(runningLock);
    running.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (cutOut) result.out += "\n(the rest of the output was cut)\n";
  if (cutErr) result.err += "\n(the rest of the output was cut)\n";
  result.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.passed) result.failure = firstFailure(test, result.err, status);
  return result;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

void printResult(const Test& test, const Result& result) {
  if (result.passed)
    std::printf("passed  %s (%s)\n", printable(test.shown).c_str(), seconds(result.seconds).c_str());
  else
    std::printf("FAILED  %s\n", printable(result.failure).c_str());
  std::fflush(stdout);
}

// Runs `which` of the tests, `jobs` at a time, into `results`; `report` is told of each as it ends (under a
// lock, one at a time).
template <class Report>
void runSome(const TestOptions& options, const std::vector<Test>& tests, const std::vector<size_t>& which,
             std::vector<Result>& results, Report report) {
  std::atomic<size_t> next{0};
  base::Mutex reportLock;  // one report at a time, in the caller's results
  auto work = [&] {
    for (size_t k; (k = next++) < which.size();) {
      const size_t i = which[k];
      Result result = runOne(options, tests[i]);
      base::MutexLock guard(reportLock);
      report(i, result);
      results[i] = std::move(result);
    }
  };
  std::vector<std::thread> workers;
  const size_t count = std::min(which.size(), size_t(std::max(options.jobs, 1)));
  for (size_t t = 1; t < count; ++t) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
}

// ---- JUnit XML ----------------------------------------------------------------------------------------

// Text for XML: markup escaped, and what XML 1.0 cannot hold (control bytes, bytes that are not UTF-8)
// written as \xNN.
std::string xml(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = utf8Sequence(text.substr(i));
      if (length) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f || c >= 0x80) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\r') {
      out += "&#13;";
    } else {
      out += char(c);
    }
    ++i;
  }
  return out;
}

// The lines of `err` that name a line of the scenario: its failed checks and errors.
std::string failingLines(const Test& test, const std::string& err) {
  std::string lines;
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line = std::string_view(err).substr(start, end - start);
    if (line.starts_with(test.shown + ":")) lines.append(line) += '\n';
    start = end + 1;
  }
  return lines;
}

base::Status writeJUnit(const std::string& file, const std::vector<Test>& tests,
                        const std::vector<Result>& results, double total) {
  size_t failures = 0;
  for (const Result& r : results) failures += !r.passed;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  auto time = [](double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return std::string(text);
  };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string counts = "tests=\"" + std::to_string(tests.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\"";
  out += "<testsuites name=\"vitreo-sim test\" " + counts + " time=\"" + time(total) + "\">\n";
  out += "  <testsuite name=\"scenarios\" " + counts + " skipped=\"0\" time=\"" + time(total) +
         "\" timestamp=\"" + stamp + "\" hostname=\"" + xml(host) + "\">\n";
  for (size_t i = 0; i < tests.size(); ++i) {
    const Test& test = tests[i];
    const Result& result = results[i];
    const fs::path shown(test.shown);
    const std::string folder = shown.parent_path().empty() ? "." : shown.parent_path().string();
    out += "    <testcase name=\"" + xml(shown.filename().string()) + "\" classname=\"" + xml(folder) +
           "\" time=\"" + time(result.seconds) + "\">\n";
    if (!result.passed) {
      std::string detail = failingLines(test, result.err);
      if (detail.empty()) detail = result.failure + "\n";
      out += "      <failure message=\"" + xml(result.failure) + "\" type=\"" +
             (result.ran ? "failure" : "not run") + "\">" + xml(detail) + "</failure>\n";
    }
    out += "      <system-out>" + xml(result.out) + "</system-out>\n";
    out += "      <system-err>" + xml(result.err) + "</system-err>\n";
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  std::error_code ignored;
  if (fs::path(file).has_parent_path()) fs::create_directories(fs::path(file).parent_path(), ignored);
  if (device::writeFileAtomically(file, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())))
    return {};
  return base::unexpected("cannot write the JUnit file " + file + ": " + std::strerror(errno));
}

// ---- Watching -----------------------------------------------------------------------------------------

// The folders to watch: each folder named (and those below it, for new scenarios), each scenario's folder
// (its references), and the tweak's.
class Watcher {
 public:
  explicit Watcher(const TestOptions& options)
      : options_(options), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~Watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  void watch(const std::vector<Test>& tests) {
    for (const std::string& path : options_.paths) {
      std::error_code failed;
      if (!fs::is_directory(path, failed)) continue;
      add(path);
      for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, failed),
           end;
           !failed && it != end; it.increment(failed))
        if (it->is_directory(failed) && !inOutput(it->path())) add(it->path());
    }
    for (const Test& test : tests) add(test.file.parent_path().empty() ? "." : test.file.parent_path());
    if (!options_.tweak.empty()) add(options_.tweak.parent_path());
  }
  // The files changed since the last call, waiting up to `timeout` for the first; a burst of changes (an
  // editor's save, a build) is taken whole.
  std::set<fs::path> changes(std::chrono::milliseconds timeout) {
    std::set<fs::path> changed;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return changed;
    for (auto quiet = Clock::now() + std::chrono::milliseconds(200); Clock::now() < quiet;) {
      if (read(changed)) quiet = Clock::now() + std::chrono::milliseconds(200);
      ::poll(&p, 1, 50);
    }
    return changed;
  }
  // Forgets what changed so far (the runs' own recordings of references).
  std::set<fs::path> drain() {
    std::set<fs::path> changed;
    read(changed);
    return changed;
  }
  bool inOutput(const fs::path& path) const {
    std::error_code ignored;
    const fs::path out = fs::weakly_canonical(options_.output, ignored),
                   at = fs::weakly_canonical(path, ignored);
    auto [end, rest] = std::mismatch(out.begin(), out.end(), at.begin(), at.end());
    return end == out.end();
  }

 private:
  void add(const fs::path& folder) {
    std::error_code ignored;
    const fs::path canonical = fs::weakly_canonical(folder, ignored);
    const int wd = ::inotify_add_watch(fd_, canonical.c_str(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM);
    if (wd >= 0) folders_[wd] = canonical;
  }
  bool read(std::set<fs::path>& changed) {
    alignas(inotify_event) char buffer[16384];
    bool any = false;
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        auto folder = folders_.find(event->wd);
        if (folder == folders_.end() || !event->len) continue;
        const fs::path file = folder->second / event->name;
        if (inOutput(file)) continue;
        if (event->mask & IN_ISDIR) {
          if (event->mask & (IN_CREATE | IN_MOVED_TO)) add(file);
          continue;
        }
        changed.insert(file);
        any = true;
      }
    }
    return any;
  }

  const TestOptions& options_;
  int fd_;
  std::map<int, fs::path> folders_;
};

// The scenarios a change touches: a changed scenario itself, the scenarios in the folder of a changed
// reference that name it, every scenario when the tweak changed.
std::vector<size_t> touched(const TestOptions& options, const std::vector<Test>& tests,
                            const std::set<fs::path>& changed) {
  std::error_code ignored;
  const fs::path tweak = options.tweak.empty() ? fs::path() : fs::weakly_canonical(options.tweak, ignored);
  std::vector<size_t> which;
  for (size_t i = 0; i < tests.size(); ++i) {
    const fs::path file = fs::weakly_canonical(tests[i].file, ignored);
    bool hit = false;
    for (const fs::path& c : changed) {
      if (c == file || (!tweak.empty() && c == tweak)) {
        hit = true;
      } else if (c.extension() != ".scenario" && c.parent_path() == file.parent_path()) {
        auto text = device::readFileBounded(file, size_t(16) << 20);
        hit = text && std::string_view(reinterpret_cast<const char*>(text->data()), text->size())
                              .find(c.filename().string()) != std::string_view::npos;
      }
      if (hit) break;
    }
    if (hit) which.push_back(i);
  }
  return which;
}

}  // namespace

void stopTests() {
  base::MutexLock guard(runningLock);
  stopping = true;
  for (pid_t pid : running) ::kill(pid, SIGTERM);
}

int runTests(const TestOptions& given) {
  TestOptions options = given;
  if (options.jobs <= 0) {
    cpu_set_t cpus;
    options.jobs = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  }
  auto found = collect(options);
  if (!found) {
    std::fprintf(stderr, "vitreo-sim test: %s\n", printable(found.error()).c_str());
    return 2;
  }
  std::vector<Test> tests = std::move(*found);
  std::vector<Result> results(tests.size());
  std::vector<size_t> all(tests.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto closing = [&](double total) {
    size_t failed = 0;
    for (const Result& r : results) failed += !r.passed;
    std::printf("%zu passed, %zu failed\n", results.size() - failed, failed);
    std::fflush(stdout);
    if (!options.junit.empty())
      if (auto written = writeJUnit(options.junit, tests, results, total); !written) {
        std::fprintf(stderr, "vitreo-sim test: %s\n", printable(written.error()).c_str());
        return 1;
      }
    return failed ? 1 : 0;
  };
  const auto started = Clock::now();
  // Once interrupted, the runs that end (killed) say nothing more.
  runSome(options, tests, all, results, [&](size_t i, const Result& r) {
    if (!stopped()) printResult(tests[i], r);
  });
  if (stopped()) return 1;
  int status = closing(std::chrono::duration<double>(Clock::now() - started).count());
  if (!options.watch || stopped()) return status;

  Watcher watcher(options);
  if (!watcher.ready()) {
    std::fprintf(stderr, "vitreo-sim test: cannot watch for changes: %s\n", std::strerror(errno));
    return 1;
  }
  watcher.watch(tests);
  std::printf("watching the scenarios, their references and the tweak for changes (Ctrl-C ends)\n");
  std::fflush(stdout);
  std::set<fs::path> pending;  // scenarios edited while the last round ran
  while (!stopped()) {
    std::set<fs::path> changed = watcher.changes(std::chrono::milliseconds(pending.empty() ? 250 : 0));
    changed.merge(pending);
    if (changed.empty()) continue;
    // Scenarios added or removed since; a new one runs.
    // (A path that names nothing now, or no scenario left, leaves nothing to run.)
    std::vector<Test> now = collect(options).value_or(std::vector<Test>{});
    std::vector<Result> kept(now.size());
    std::vector<bool> known(now.size(), false);
    for (size_t i = 0; i < now.size(); ++i)
      for (size_t j = 0; j < tests.size(); ++j)
        if (tests[j].file == now[i].file) kept[i] = results[j], known[i] = true;
    std::vector<size_t> which = touched(options, now, changed);
    for (size_t i = 0; i < now.size(); ++i)
      if (!known[i] && std::find(which.begin(), which.end(), i) == which.end()) which.push_back(i);
    tests = std::move(now), results = std::move(kept);
    if (which.empty()) continue;
    watcher.watch(tests);
    const auto round = Clock::now();
    const std::vector<Result> before = results;
    runSome(options, tests, which, results, [&](size_t i, const Result& r) {
      if (!r.sameAs(before[i]) && !stopped()) printResult(tests[i], r);
    });
    if (stopped()) break;
    status = closing(std::chrono::duration<double>(Clock::now() - round).count());
    // What the runs wrote beside the scenarios (recorded references) is theirs, not a change to run for; a
    // scenario edited meanwhile is.
    pending = watcher.drain();
    std::erase_if(pending, [](const fs::path& p) { return p.extension() != ".scenario"; });
  }
  return status;
}

}  // namespace sim
