// The substrate loader's filter lists: any bytes beside a library either name SpringBoard's bundle or do
// not; reading them never crashes.
#include <cstdint>
#include <span>

#include "springboard/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile bool named = springboard::filterListNames(std::span(data, size), springboard::kBundleIdentifier);
  (void)named;
  return 0;
}
