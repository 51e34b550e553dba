// The scenario parser on any text: a scenario, or nothing with one message naming the file and line; never a
// crash. Files the text names are looked up in an empty folder of its own.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "check.h"
#include "scenario.h"

namespace {

std::filesystem::path folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = fuzz::scratchFolder("vitreo-fuzz-scenario");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size), error;
  auto scenario = sim::parseScenario(text, "fuzz.scenario", folder, error);
  if (!scenario) {
    FUZZ_CHECK(error.starts_with("fuzz.scenario:"));
    return 0;
  }
  for (const sim::Command& c : scenario->commands) {
    FUZZ_CHECK(!c.name.empty() && c.line >= 1);
    if (c.name == "render") FUZZ_CHECK(!c.words.empty() && sim::safeOutputName(c.words[0]));
  }
  return 0;
}
