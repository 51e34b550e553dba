// A process of the device that waits to be ended (registered in the device's process table under a name), and
// a bounded wait for its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "device/paths.h"

#include "device/processes.h"

// A process of the device that waits to be ended, and a bounded wait for its end.
struct Dummy {
  pid_t pid = 0;
  std::future<int> status;

  // Started for the current device root (its environment names it, as the device's own processes' do), and
  // registered once it runs the program.
  explicit Dummy(const char* name) {
    std::string variable = std::string(device::kRootVariable) + "=" + device::root().string();
    char* envp[] = {variable.data(), nullptr};
    char sleep[] = "sleep", forever[] = "infinity";
    char* argv[] = {sleep, forever, nullptr};
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::execve("/bin/sleep", argv, envp);
      ::_exit(127);
    }
    // The pipe closes when the program starts (or the child ends).
    ::close(started[1]);
    char byte;
    while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    EXPECT_TRUE(device::registerProcess(name, pid)) << name;
    status = std::async(std::launch::async, [pid = pid] {
      int s = 0;
      while (::waitpid(pid, &s, 0) == -1 && errno == EINTR) {
      }
      return s;
    });
  }
  ~Dummy() {
    if (status.valid() && status.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ::kill(pid, SIGKILL);
      status.wait();
    }
  }
  // Whether it ended by SIGTERM within `timeout`.
  bool endedBySigterm(std::chrono::milliseconds timeout) {
    if (status.wait_for(timeout) != std::future_status::ready) return false;
    int s = status.get();
    return WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM;
  }
  bool stillRunning() { return status.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
};
