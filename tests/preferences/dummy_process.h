// A process of the device that waits to be ended (registered in the device's process table under a name), and
// a bounded wait for its end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "device/processes.h"

// A process of the device that waits to be ended, and a bounded wait for its end.
struct Dummy {
  pid_t pid = 0;
  std::future<int> status;

  explicit Dummy(const char* name) {
    pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    device::registerProcess(name, pid);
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
