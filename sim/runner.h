// Running a scenario on a device: each command's effects are complete before the next one runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "device.h"
#include "scenario.h"
#include "support/json.h"

namespace sim {

class Runner {
 public:
  // `progress`: print one line per step (the demo does).
  Runner(Device& device, std::filesystem::path output, bool progress)
      : device_(device), output_(std::move(output)), progress_(progress) {}

  // Runs every command; false when one failed (the error names the file and line). Failed checks do not stop
  // the run; they are counted.
  bool run(const Scenario& scenario, std::string& error);
  int failedChecks() const { return failedChecks_; }
  // Whether SpringBoard crashed during the run (the device went on in safe mode).
  bool crashed() const { return crashed_; }
  Json dump(std::string& error);

 private:
  bool step(const Command& command, std::string& error);
  bool needSpringBoard(std::string& error);
  bool store(const Command& command, std::string& error);
  // Sets the device's clock, in every app that runs and for the apps started later.
  bool setClock(const Command& command, std::string& error);
  std::filesystem::path sampleCover(const std::string& name);

  Device& device_;
  std::filesystem::path output_;
  bool progress_;
  int failedChecks_ = 0;
  bool crashed_ = false;
  // What plays now: the device keeps playing across SpringBoard's restarts, so a new SpringBoard is told
  // again.
  std::vector<std::string> nowPlaying_;
};

}  // namespace sim
