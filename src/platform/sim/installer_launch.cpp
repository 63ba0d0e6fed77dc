// The simulated system's starts of a setup program: the shell can run none here; a test's command is spawned.
#include "platform/detail/installer_backend.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace murmia::platform {
namespace {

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

}  // namespace

namespace detail {

std::expected<void, std::string> start_installer_command(const std::vector<std::string>& command) {
  std::vector<std::string> argv_text = command;  // posix_spawnp takes mutable strings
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
std::expected<void, std::string> shell_open_installer(const InstallerLaunch&) {
  return std::unexpected(std::string("no application is associated with the installer"));
}

}  // namespace detail
std::optional<std::filesystem::path> earlier_setup_programs_folder() { return std::nullopt; }

}  // namespace murmia::platform
