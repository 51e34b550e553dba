// Scenarios on any text: the parser gives a scenario or one message naming the file and line, and what it
// gives runs, in a rehearsal on a device root of the target's own, to the end or to one clear error; never a
// crash or an exception. Files the text names are looked up in an empty folder of its own; a rehearsal
// writes no render and starts no app, so each input costs microseconds.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "check.h"
#include "device/paths.h"
#include "runner.h"
#include "scenario.h"

namespace {

std::filesystem::path folder, output;

// A message is one printable line.
bool oneLine(const std::string& message) {
  for (unsigned char c : message)
    if (c < 0x20 || c == 0x7f) return false;
  return !message.empty() && message.size() < 1000;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::path scratch = fuzz::scratchFolder("vitreo-fuzz-scenario");
  folder = scratch / "scenario";
  output = scratch / "out";
  std::filesystem::create_directories(folder);
  device::setRoot(scratch / "device");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto scenario = sim::parseScenario(text, "fuzz.scenario", folder);
  if (!scenario) {
    FUZZ_CHECK(scenario.error().starts_with("fuzz.scenario:") && oneLine(scenario.error()));
    return 0;
  }
  for (const sim::Command& c : scenario->commands) {
    FUZZ_CHECK(!c.name.empty() && c.line >= 1);
    if (c.name == "render") FUZZ_CHECK(sim::safeOutputName(c.text("file")));
  }
  // Each input starts on a device as it was made: no preference file from an earlier input.
  std::error_code ignored;
  std::filesystem::remove_all(device::root() / "var", ignored);
  sim::Runner rehearsal(output);
  if (auto ran = rehearsal.run(*scenario); !ran)
    FUZZ_CHECK(ran.error().starts_with("fuzz.scenario:") && oneLine(ran.error()));
  FUZZ_CHECK(!std::filesystem::exists(output));
  return 0;
}
