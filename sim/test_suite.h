// `vitreo-sim test`: every scenario of the files and folders named, each in a `vitreo-sim run` of its own
// (so on a device of its own, and a crash or a hang stays in its process), several at a time.
//
// One line per scenario as it ends ("passed NAME (0.41 s)" or "FAILED" and its first failing line), then
// "N passed, N failed". With a JUnit file, one test case per scenario with its failure and its output. With
// watching, the scenarios run again when a scenario, a reference beside one or the installed tweak changes
// (inotify), printing only the scenarios whose result changed and the closing line, until interrupted.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sim {

struct TestOptions {
  std::vector<std::string> paths;  // scenario files and folders (searched for *.scenario)
  int jobs = 0;                    // at most this many at once; 0: the cores the process may use
  std::filesystem::path output;    // each scenario's output folder is made inside it
  std::string junit;               // the JUnit XML file to write, or empty
  bool record = false, watch = false;
  std::vector<std::string> runOptions;  // passed on to each run (--hang-limit N)
  std::filesystem::path program;        // vitreo-sim itself
  std::filesystem::path tweak;          // the package each run installs (the tweak's), watched
};

// Runs the scenarios; the exit status: 0 when all passed, 1 when one failed, 2 when the paths name no
// scenario (or one that cannot be read). Interrupted (stopTests), it ends once the runs going on have ended.
int runTests(const TestOptions& options);

// Ends every run going on (SIGTERM, so that each cleans up its device) and starts no more. Any thread.
void stopTests();

}  // namespace sim
