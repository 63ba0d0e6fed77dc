// What the child processes of both systems share: the roles of a test program, and reading a line.
#include "support/child_process.h"

#include <chrono>
#include <map>
#include <thread>

#include "platform/os.h"

namespace murmia::testing {
namespace {

// Lets a test program start its own executable again to run one registered function instead of its
// tests. The starting side passes this switch and a name ahead of the arguments; the new process
// looks the name up in its own map, so the role must be registered before main asks for it.
constexpr std::string_view role_switch = "--murmia-child-role";

std::map<std::string, ChildRole, std::less<>>& roles() {
  // Created on first use, so registrations made during static initialization in other source files
  // find it ready.
  static std::map<std::string, ChildRole, std::less<>> all;
  return all;
}

}  // namespace

// The command line of this process in UTF-8 (its own file for each system).
std::vector<std::string> this_command_line(int argc, char** argv);

std::string ChildProcess::read_line() {
  std::string line;
  char c = 0;
  while (read_some(&c, 1) == 1 && c != '\n') line += c;
  // "ab\r\n" gives "ab"; an empty line and the end of the output both give an empty string.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool register_child_role(std::string_view name, ChildRole role) {
  // A name already taken keeps its first function, and the result is false.
  return roles().emplace(std::string(name), role).second;
}

std::optional<ChildEnd> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wait();
}

ChildProcess start_child_role(std::string_view name, const std::vector<std::string>& args,
                              const ChildOptions& options) {
  std::vector<std::string> all{std::string(role_switch), std::string(name)};
  all.insert(all.end(), args.begin(), args.end());
  return ChildProcess(platform::current_exe(), all, options);
}

void wait_to_be_ended() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::optional<int> run_child_role_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != role_switch) return std::nullopt;
  const std::vector<std::string> line = this_command_line(argc, argv);
  // Index 0 is the program, 1 the switch and 2 the name, so a missing or unknown name ends with 2.
  if (line.size() < 3) return 2;
  const auto it = roles().find(line[2]);
  if (it == roles().end()) return 2;
  return it->second(std::vector<std::string>(line.begin() + 3, line.end()));
}

}  // namespace murmia::testing
