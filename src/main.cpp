// Process entry: reads the test switch, then runs the program on the registered main thread. A panic that
// reaches here ends the process with status 101.
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/panic.h"
#include "platform/test_switch.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return murmia::platform::run_main([&]() -> int {
    auto test_switch = murmia::platform::read_test_switch(args);
    if (!test_switch) {
      std::fprintf(stderr, "%s\n", test_switch.error().c_str());
      return 1;
    }
    if (*test_switch) {
      murmia::log::warn("murmia_lib", "test switch on: test seams enabled from {}", (*test_switch)->file.string());
      murmia::platform::set_test_config(std::move(**test_switch));
    }
    return 0;
  });
}
