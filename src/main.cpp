// Process entry.
#include <cstdio>

#include "platform/panic.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return murmia::platform::run_main([] { return 0; });
}
