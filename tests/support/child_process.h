// A process a test starts and ends from outside: a helper program of the tests, or this test program again in a
// child role (a function it runs instead of its tests). Its standard output is a pipe the test reads; its standard
// error goes to a file or to the test's own. A forced end is what a crash looks like from outside: SIGKILL on
// Linux, TerminateProcess on Windows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmia::testing {

// How a child process ended.
struct ChildEnd {
  std::optional<int> exit_code;  // none when it was ended by force
  bool forced = false;           // ended by end_by_force() while it still ran
};

class ChildProcess {
 public:
  // Starts `program` with `args`, its standard error written to `stderr_file` (the test's own when empty).
  // Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& stderr_file = {});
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
  // Ends it where it stands when it still runs, and waits for its end.
  ChildEnd end_by_force();

  struct Handles;

 private:
  Handles* handles_;
  std::optional<ChildEnd> end_;
};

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
                              const std::filesystem::path& stderr_file = {});
// In a role: writes `bytes` to the standard output, which is the starting test's pipe, at once.
void tell_parent(std::string_view bytes);
// In a role: waits until it is ended from outside.
[[noreturn]] void wait_to_be_ended();

// The test program's main: runs the role its command line names, if any. Returns the exit code of the role, or
// none for a run of the tests.
std::optional<int> run_child_role_if_asked(int argc, char** argv);

}  // namespace murmia::testing
