// What the fuzz targets share: a check that stops the run on a broken promise, and a scratch folder for the
// targets that read their input from a file.
//
// A failed check aborts with a message, which libFuzzer reports as a crash and saves the input for. Single
// threaded, like libFuzzer's runner.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz {

// A new folder named after `prefix`, in memory when /dev/shm exists (one file write per input), removed with
// everything in it when the run ends.
inline std::filesystem::path scratchFolder(const char* prefix) {
  static std::filesystem::path folder;
  std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  FUZZ_CHECK(folder.empty() && mkdtemp(pattern.data()) != nullptr);
  folder = pattern;
  std::atexit([] {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  });
  return folder;
}

// Replaces `file` with the input.
inline void writeInput(const std::filesystem::path& file, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(file.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
}

}  // namespace fuzz
