// A tweak library that crashes SpringBoard as it loads.
#include <cstdlib>

__attribute__((constructor)) static void crashAtLoad() {
  std::abort();
}
