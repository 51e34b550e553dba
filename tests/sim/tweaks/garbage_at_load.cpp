// A tweak library that answers for SpringBoard as it loads, with a reply whose "ok" is not a boolean.
#include <unistd.h>

__attribute__((constructor)) static void answerGarbage() {
  const char line[] = "{\"ok\": 1}\n";
  (void)!::write(3, line, sizeof line - 1);  // the control channel
}
