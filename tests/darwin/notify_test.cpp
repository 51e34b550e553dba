// Darwin notifications: delivery on the main queue, across real processes of one device root and never to
// another root, refused names, coalescing, and the clean-up of dead peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "darwin/notify.h"
#include "device/paths.h"
#include "dispatch/dispatch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DarwinNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeRoot();
    device::setRoot(root);
    dispatch::main::drain();
    prefix = std::string("com.vitreo.test.") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".";
  }

  void TearDown() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : pipes) ::close(fd);
    for (darwin::Token token : tokens) darwin::removeObserver(token);
    dispatch::main::drain();
    std::error_code error;
    for (const auto& dir : roots) fs::remove_all(dir, error);
  }

  // A fresh, empty device root, removed after the test.
  fs::path makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "vitreo-darwin-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    roots.push_back(pattern);
    return pattern;
  }

  // The notification name of this test for `suffix`, so tests sharing a process never cross.
  std::string name(const std::string& suffix) const { return prefix + suffix; }

  // Observes name(suffix); each delivery appends the suffix to `log` (and says so if it ran off the main
  // thread).
  darwin::Token observe(const std::string& suffix) {
    darwin::Token token = darwin::addObserver(name(suffix), [this, suffix](const std::string& posted) {
      note(posted == name(suffix) ? suffix : "wrong-name:" + posted);
      if (!dispatch::main::isMainThread()) note("off-main");
    });
    EXPECT_NE(token, darwin::kNoToken);
    tokens.push_back(token);
    return token;
  }
  void note(const std::string& event) { log += log.empty() ? event : " " + event; }

  // Starts the helper program with `args`; `output` receives the read end of its standard output.
  pid_t spawnHelper(const std::vector<std::string>& args, int* output = nullptr) {
    std::vector<char*> argv{const_cast<char*>(NOTIFY_HELPER)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (output) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, NOTIFY_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
      ::close(fds[1]);
      pipes.push_back(fds[0]);
      *output = fds[0];
    }
    EXPECT_EQ(rc, 0) << "posix_spawn " << NOTIFY_HELPER << ": " << std::strerror(rc);
    if (rc == 0) children.push_back(pid);
    return rc == 0 ? pid : -1;
  }

  // Waits for a helper to end; its exit status, or 128 + the signal that ended it.
  int exitCode(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::erase(children, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads one line from a helper's output, waiting at most `timeout`.
  static std::string readLine(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, int(left.count())) <= 0) return line + "<timeout>";
      char c;
      if (::read(fd, &c, 1) != 1) return line + "<eof>";
      if (c == '\n') return line;
      line += c;
    }
  }

  // Starts a listening helper in `deviceRoot` and waits until it is registered.
  pid_t startListener(const fs::path& deviceRoot, const std::string& suffix, const std::string& sentinel) {
    int output = -1;
    pid_t pid = spawnHelper({"listen", deviceRoot.string(), name(suffix), name(sentinel)}, &output);
    EXPECT_EQ(readLine(output, 5s), "ready");
    return pid;
  }

  static std::vector<std::string> registrations(const fs::path& deviceRoot) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(deviceRoot / "var/run/notifyd", error), end; !error && it != end;
         it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  fs::path root;
  std::string prefix;
  std::string log;
  std::vector<fs::path> roots;
  std::vector<pid_t> children;
  std::vector<int> pipes;
  std::vector<darwin::Token> tokens;
};

TEST_F(DarwinNotifyTest, InProcessPostsRunTheHandlersOfThatNameOnTheMainQueue) {
  observe("a");
  observe("a");
  observe("b");
  ASSERT_TRUE(darwin::post(name("a")));
  EXPECT_EQ(log, "") << "handlers run only when the main queue runs";
  dispatch::main::drain();
  EXPECT_EQ(log, "a a");
}

TEST_F(DarwinNotifyTest, APostWhileADeliveryIsQueuedIsFoldedIntoIt) {
  int deliveries = 0;
  tokens.push_back(darwin::addObserver(name("a"), [&](const std::string&) {
    // A post once the handlers have started is a delivery of its own.
    if (++deliveries == 1) {
      EXPECT_TRUE(darwin::post(name("a")));
    }
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(darwin::post(name("a")));
  dispatch::main::drain();
  EXPECT_EQ(deliveries, 2);
}

TEST_F(DarwinNotifyTest, RemovedObserversAreNoLongerCalled) {
  darwin::Token first = observe("a");
  darwin::Token second = observe("b");
  darwin::removeObserver(first);
  darwin::removeObserver(first);             // twice: ignored
  darwin::removeObserver(darwin::kNoToken);  // unknown: ignored
  tokens.push_back(
      darwin::addObserver(name("b"), [&](const std::string&) { darwin::removeObserver(second); }));
  ASSERT_TRUE(darwin::post(name("a")));
  ASSERT_TRUE(darwin::post(name("b")));
  dispatch::main::drain();
  EXPECT_EQ(log, "b");  // the first handler of "b" ran before the second removed it
  ASSERT_TRUE(darwin::post(name("b")));
  dispatch::main::drain();
  EXPECT_EQ(log, "b");
}

TEST_F(DarwinNotifyTest, NamesOutOfBoundsAreRefused) {
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"", false},
      {std::string(darwin::kMaxName + 1, 'x'), false},
      {std::string("nul\0inside", 10), false},
      {std::string(darwin::kMaxName, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    darwin::Token token = darwin::addObserver(c.name, [](const std::string&) {});
    EXPECT_EQ(token != darwin::kNoToken, c.accepted);
    EXPECT_EQ(darwin::post(c.name), c.accepted);
    darwin::removeObserver(token);
  }
  EXPECT_EQ(darwin::addObserver(name("a"), nullptr), darwin::kNoToken);
  dispatch::main::drain();
}

TEST_F(DarwinNotifyTest, APostFromAnotherProcessIsDeliveredOnTheMainQueue) {
  observe("hello");
  observe("other");
  EXPECT_EQ(registrations(root).size(), 1u);
  pid_t poster = spawnHelper({"post", root.string(), name("hello")});
  EXPECT_TRUE(dispatch::main::runUntil([&] { return !log.empty(); }, 5s));
  EXPECT_EQ(exitCode(poster), 0);
  EXPECT_EQ(log, "hello");
}

TEST_F(DarwinNotifyTest, FlushIncomingMakesAPeersFinishedPostDrainable) {
  observe("hello");
  EXPECT_EQ(exitCode(spawnHelper({"post", root.string(), name("hello"), name("hello")})), 0);
  // The post returned in the helper, so the datagrams are in our socket; no waiting is needed from here on.
  darwin::flushIncoming();
  dispatch::main::drain();
  EXPECT_TRUE(log == "hello" || log == "hello hello") << log;
}

TEST_F(DarwinNotifyTest, APostReachesAnotherProcessOfTheSameRoot) {
  pid_t listener = startListener(root, "hello", "done");
  ASSERT_TRUE(darwin::post(name("hello")));
  ASSERT_TRUE(darwin::post(name("done")));
  EXPECT_EQ(exitCode(listener), 10) << "10: received; 20: not received; 3: timed out";
}

TEST_F(DarwinNotifyTest, AProcessOfAnotherRootDoesNotReceive) {
  fs::path otherRoot = makeRoot();
  pid_t listener = startListener(otherRoot, "hello", "done");
  observe("hello");  // this process listens too, in its own root
  ASSERT_TRUE(darwin::post(name("hello")));
  dispatch::main::drain();
  EXPECT_EQ(log, "hello");
  // The sentinel comes from the listener's own root, after our post had returned: it arrives after anything
  // our post could have sent it.
  EXPECT_EQ(exitCode(spawnHelper({"post", otherRoot.string(), name("done")})), 0);
  EXPECT_EQ(exitCode(listener), 20) << "10: received; 20: not received; 3: timed out";
  EXPECT_EQ(registrations(root).size(), 1u);
  EXPECT_EQ(registrations(otherRoot).size(), 0u) << "the listener removes its registration when it exits";
}

TEST_F(DarwinNotifyTest, ADeadPeersRegistrationIsRemovedByTheNextPost) {
  observe("hello");  // this process is registered too
  pid_t dead = startListener(root, "hello", "done");
  pid_t alive = startListener(root, "hello", "done");
  auto pids = [&] {
    std::vector<std::string> found;
    for (const auto& registration : registrations(root))
      found.push_back(registration.substr(0, registration.find('-')));
    std::sort(found.begin(), found.end());
    return found;
  };
  std::vector<std::string> all{std::to_string(::getpid()), std::to_string(dead), std::to_string(alive)};
  std::sort(all.begin(), all.end());
  ASSERT_EQ(pids(), all);
  ::kill(dead, SIGKILL);
  EXPECT_EQ(exitCode(dead), 128 + SIGKILL);
  EXPECT_EQ(pids(), all) << "a killed process cannot remove its registration";
  ASSERT_TRUE(darwin::post(name("hello")));
  std::erase(all, std::to_string(dead));
  EXPECT_EQ(pids(), all);
  ASSERT_TRUE(darwin::post(name("done")));
  EXPECT_EQ(exitCode(alive), 10) << "the live peer still received the post";
}

// A peer that never reads (a stopped process) costs a poster nothing: posts from this main thread go on
// completing and the other peers receive them. A stopped peer that goes on gets the names it missed; one that
// is killed while stopped loses its registration at the next post.
TEST_F(DarwinNotifyTest, AStoppedPeerDoesNotHoldUpPostsOrTheOtherPeers) {
  auto startStopped = [&] {
    pid_t pid = startListener(root, "hello", "done");
    int status = 0;
    ::kill(pid, SIGSTOP);
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    return pid;
  };
  pid_t resumed = startStopped();
  pid_t killed = startStopped();
  pid_t alive = startListener(root, "hello", "done");
  // Far more posts than a stopped peer's socket holds, each needing room in both stopped peers.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(darwin::post(name("hello")));
  ASSERT_TRUE(darwin::post(name("done")));
  EXPECT_EQ(exitCode(alive), 10) << "10: received; 20: not received; 3: timed out while posts waited";

  ::kill(resumed, SIGCONT);
  EXPECT_EQ(exitCode(resumed), 10) << "the names a full peer could not take are sent once it reads again";

  ::kill(killed, SIGKILL);
  EXPECT_EQ(exitCode(killed), 128 + SIGKILL);
  ASSERT_TRUE(darwin::post(name("hello")));
  for (const auto& registration : registrations(root))
    EXPECT_NE(registration.substr(0, registration.find('-')), std::to_string(killed));
}

// A process moved to another device root (as tests sharing a process do) takes its registration with it.
TEST_F(DarwinNotifyTest, ChangingTheDeviceRootMovesTheRegistration) {
  observe("hello");
  ASSERT_EQ(registrations(root).size(), 1u);
  fs::path newRoot = makeRoot();
  device::setRoot(newRoot);
  ASSERT_TRUE(darwin::post(name("nobody")));
  EXPECT_EQ(registrations(root).size(), 0u);
  EXPECT_EQ(registrations(newRoot).size(), 1u);
  pid_t poster = spawnHelper({"post", newRoot.string(), name("hello")});
  EXPECT_TRUE(dispatch::main::runUntil([&] { return !log.empty(); }, 5s));
  EXPECT_EQ(exitCode(poster), 0);
  EXPECT_EQ(log, "hello");
}

}  // namespace
