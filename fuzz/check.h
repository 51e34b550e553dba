// What the fuzz targets share: a check that stops the run on a broken promise.
//
// A failed check aborts with a message, which libFuzzer reports as a crash and saves the input for. Single
// threaded, like libFuzzer's runner.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
