#include "platform/installer_launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace murmia::platform {
namespace {

std::mutex recorded_mutex;
std::vector<InstallerLaunch> recorded;

// The texts the shell gives for the start failures that have a counterpart here.
std::string launch_failure_text(int error) {
  switch (error) {
    case ENOENT:
      return "The system cannot find the file specified.";
    case ENOTDIR:
      return "The system cannot find the path specified.";
    case EACCES:
    case EPERM:
      return "Access is denied.";
    case ENOMEM:
      return "Not enough memory resources are available to process this command.";
    case ENOEXEC:
      return "%1 is not a valid Win32 application.";
    case EAGAIN:
      return "the system is out of memory or resources";
    default:
      return fmt::format("ShellExecuteW failed with code {}", error);
  }
}

std::expected<void, std::string> spawn_command(const std::vector<std::string>& command, const InstallerLaunch& launch) {
  std::vector<std::string> argv_text = command;
  argv_text.push_back(launch.file);
  argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(launch_failure_text(rc));
  // Like the shell's start, this does not wait for the program; a detached waiter reaps it if this process lives on.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// What the shell's start answers here, where no shell can run a Windows setup program.
std::unexpected<std::string> no_shell() {
  return std::unexpected(std::string("no application is associated with the installer"));
}

}  // namespace

std::expected<void, std::string> launch_installer(const InstallerLaunch& launch, const TestConfig* test) {
  if (!test) return no_shell();
  const auto found = test->values.find("installer_launch");
  if (found != test->values.end() && found->is_string() && found->get<std::string>() == "shell") return no_shell();
  if (found == test->values.end() || (found->is_string() && found->get<std::string>() == "record")) {
    std::lock_guard lock(recorded_mutex);
    recorded.push_back(launch);
    return {};
  }
  std::vector<std::string> command;
  if (found->is_array()) {
    for (const auto& part : *found) {
      if (!part.is_string()) {
        command.clear();
        break;
      }
      command.push_back(part.get<std::string>());
    }
  }
  if (command.empty()) return std::unexpected(std::string("no application is associated with the installer"));
  return spawn_command(command, launch);
}

std::vector<InstallerLaunch> recorded_installer_launches() {
  std::lock_guard lock(recorded_mutex);
  return recorded;
}

}  // namespace murmia::platform
