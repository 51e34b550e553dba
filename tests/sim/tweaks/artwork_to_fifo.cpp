// A tweak library that, as SpringBoard loads it, replaces the artwork file /var/mobile/artwork.png with a
// FIFO: a file that was regular when the scenario was checked is no longer one when the line runs.
#include <sys/stat.h>
#include <unistd.h>

#include "device/paths.h"

__attribute__((constructor)) static void swapArtwork() {
  std::string file = device::hostPath("/var/mobile/artwork.png").string();
  ::unlink(file.c_str());
  ::mkfifo(file.c_str(), 0600);
}
