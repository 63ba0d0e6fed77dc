// A process a test starts and ends from outside: a helper program of the tests, the program itself, or this test
// program again in a child role (a function it runs instead of its tests). Its standard output is a pipe the test
// reads or a file; its standard error goes to a file or to the test's own. A forced end is what a crash looks like
// from outside: SIGKILL on Linux, TerminateProcess on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmia::testing {

// How a child process ended.
struct ChildEnd {
  // None when it was ended by force. On Linux a process that another signal ended has 128 and the signal, as a
  // shell reports it.
  std::optional<int> exit_code;
  bool forced = false;  // ended by end_by_force() while it still ran
};

struct ChildOptions {
  std::filesystem::path stdout_file;  // empty: a pipe the test reads (read_some, read_line)
  std::filesystem::path stderr_file;  // empty: the test's own
  // "NAME=value" entries in place of the test's whole environment; none: the child has the test's.
  std::optional<std::vector<std::string>> environment;
};

class ChildProcess {
 public:
  // Starts `program` with `args`. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  // A child still running is ended by force and waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Up to `size` bytes of its standard output as they come; 0 once it is closed (the child ended).
  std::size_t read_some(char* buffer, std::size_t size);
  // Its output up to the first line feed (without it, nor a carriage return before it), or to its end.
  std::string read_line();
  // Whether it still runs, without waiting.
  bool running();
  // Waits for its end.
  ChildEnd wait();
  // Waits for its end for at most `limit`; none when it still runs then.
  std::optional<ChildEnd> wait_for(std::chrono::milliseconds limit);
  // Ends it where it stands when it still runs, and waits for its end.
  ChildEnd end_by_force();
  // Asks it to end in order, as the system asks a program when the user's session ends, and returns without
  // waiting: SIGTERM on Linux; on Windows WM_QUERYENDSESSION and then WM_ENDSESSION to each of its top-level
  // windows. False when it could not be asked (it has ended, or on Windows has no top-level window).
  bool ask_to_end();
  // The system's id of the process, for the signals a Linux test sends it.
  int process_id() const;

  struct Handles;

 private:
  Handles* handles_;
  std::optional<ChildEnd> end_;
};

// The environment a program of the tests is started with: `entries` ("NAME=value") over what a process of the
// system needs to run at all. On Linux that is only a PATH of the system's folders; on Windows it is the test's own
// environment (the system's folders, and under Wine the display and the prefix), where an entry replaces the
// variable of its name.
std::vector<std::string> child_environment(const std::vector<std::string>& entries);

// A program the build puts beside this test program (`name` without the system's suffix).
std::filesystem::path test_program(std::string_view name);

// A child role: a function of this test program that a ChildProcess runs instead of its tests, given the
// arguments that follow the role's name. What it returns is the process's exit code.
using ChildRole = int (*)(const std::vector<std::string>& args);
bool register_child_role(std::string_view name, ChildRole role);
// Defines and registers a role: MURMIA_CHILD_ROLE(name, args) { ...; return 0; }
#define MURMIA_CHILD_ROLE(name, args)                                                          \
  int murmia_child_role_##name(const std::vector<std::string>& args);                          \
  [[maybe_unused]] const bool murmia_child_role_registered_##name =                            \
      ::murmia::testing::register_child_role(#name, &murmia_child_role_##name);                \
  int murmia_child_role_##name(const std::vector<std::string>& args)

// Starts this test program in the role `name`.
ChildProcess start_child_role(std::string_view name, const std::vector<std::string>& args = {},
                              const ChildOptions& options = {});
// In a role: writes `bytes` to the standard output, which is the starting test's pipe, at once.
void tell_parent(std::string_view bytes);
// In a role: waits until it is ended from outside.
[[noreturn]] void wait_to_be_ended();

// The test program's main: runs the role its command line names, if any. Returns the exit code of the role, or
// none for a run of the tests.
std::optional<int> run_child_role_if_asked(int argc, char** argv);

}  // namespace murmia::testing
