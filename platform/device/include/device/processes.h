// The device's process table: which processes of this device root are alive, under which names.
//
// Each registered process is a file "/var/run/launchd/NAME.PID" in the device root holding the process's
// identifier and the moment it started (the kernel's start time), so any process of the device can find the
// others (the device's "/usr/bin/killall" reads it). Names are plain words: no "/", no leading ".".
//
// An entry names a process of the device only while that very process lives: one whose start time differs
// (its identifier was reused after it ended), or an entry without one (planted by hand), is never signalled
// and is removed by the next lookup. Only a process started for this device root (its environment at start
// names the root) is signalled, and through a pidfd taken before the check, so a process that ends in between
// is not mistaken for its successor. The launcher drops a process's entries when it reaps it. Any thread.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace device {

inline constexpr const char* kProcessTable = "/var/run/launchd";

// False when the name is not a plain word, the process is not alive or the table cannot be written.
[[nodiscard]] bool registerProcess(std::string_view name, pid_t pid);
// Removes every entry of `pid` (the launcher calls it once it has reaped the process).
void forgetProcess(pid_t pid);
// The live processes registered under `name`, checked as above.
std::vector<pid_t> processesNamed(std::string_view name);
// Sends SIGTERM to every live process of the device registered under `name`, checked as above; returns how
// many.
int endProcessesNamed(std::string_view name);

}  // namespace device
