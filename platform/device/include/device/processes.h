// The device's process table: which processes of this device root are alive, under which names.
//
// Each registered process is a file "/var/run/launchd/NAME.PID" in the device root, so any process of the
// device can find the others (the device's "/usr/bin/killall" reads it). Names are plain words: no "/", no
// leading ".". A registration whose process has died is ignored and cleaned up by the next lookup. Any
// thread.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace device {

inline constexpr const char* kProcessTable = "/var/run/launchd";

// False when the name is not a plain word or the table cannot be written.
bool registerProcess(std::string_view name, pid_t pid);
// The live processes registered under `name`.
std::vector<pid_t> processesNamed(std::string_view name);
// Sends SIGTERM to every live process of the device registered under `name`; returns how many.
int endProcessesNamed(std::string_view name);

}  // namespace device
