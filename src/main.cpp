// Process entry: refuses the removed diagnostic switches, reads the test switch, then runs the program on the
// registered main thread. A panic that reaches here ends the process with status 101.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shell/launch_args.h"
#include "shell/setup.h"
#include "shell/test_control/test_seams.h"
#include "platform/app.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/manual_keys.h"
#include "platform/manual_run.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/panic.h"
#include "platform/quit_signals.h"
#include "platform/test_switch.h"

int main(int argc, char** argv) {
  using namespace murmia;
  platform::attach_parent_console();
  platform::bound_allocator_arenas();
  platform::block_manual_key_signals();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  if (shell::first_removed_diagnostic_arg(args)) {
    std::fprintf(stderr, "Invalid diagnostic arguments: %s\n", std::string(shell::removed_diagnostics_text).c_str());
    platform::exit_process(2);
  }
  const int code = platform::run_main([&]() -> int {
    // A first signal asks for the coordinated exit as the desktop's own quit would; the second ends at once.
    platform::install_quit_signals([] { shell::request_exit_from_signal(); });
    // The end of the user's session (a log-off, a shut-down) is the desktop's own quit too.
    platform::watch_session_end([] { shell::request_exit_from_signal(); });
    // Without a keyboard of its own a manual run takes its shortcut and Escape presses from two signals.
    platform::install_manual_key_signals();
    // Nor a desktop or a microphone: the simulated editor takes the text, and the microphone plays what
    // platform.json names.
    platform::prepare_manual_run();
    auto test_switch = platform::read_test_switch(args);
    if (!test_switch) {
      std::fprintf(stderr, "%s\n", test_switch.error().c_str());
      return 1;
    }
    if (*test_switch) {
      log::warn("murmia_lib", "test switch on: test seams enabled from {}", platform::display_path((*test_switch)->file));
      platform::set_test_config(std::move(**test_switch));
      if (auto seams = shell::apply_test_seams(); !seams) {
        std::fprintf(stderr, "%s\n", seams.error().c_str());
        return 1;
      }
    }
    return shell::run(platform::strip_test_switch(args));
  });
  // The journal's and the logs' flushes run before the process ends.
  platform::exit_process(code);
}
