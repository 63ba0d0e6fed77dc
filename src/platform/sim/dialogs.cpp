/*
 * Asks the user for a file through the zenity program, run as a child process whose standard
 * output is read back through a pipe. Both public calls go through show, which takes a scripted
 * answer first and starts zenity only without one. An empty optional means cancelled or
 * unavailable, while a choice that is no absolute path comes back as an unusable location. The
 * calling thread blocks until the dialog ends.
 */
#include "platform/dialogs.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/detail/dialog_script.h"

extern char** environ;

namespace murmia::platform {
namespace {

constexpr std::string_view dialogs_log_target = "murmia::dialogs";

// A variable set to an empty string counts as no display.
bool display_present() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

void log_unavailable_once() {
  static std::once_flag once;
  std::call_once(once, [] { log::warn(dialogs_log_target, "file dialogs unavailable", {}); });
}

// zenity's answer: the chosen path on its standard output, exit code 0; any other end is a cancel.
std::optional<FileLocation> run_zenity(bool save, std::span<const FileFilter> filters, const std::string& name) {
  if (!display_present()) {
    log_unavailable_once();
    return std::nullopt;
  }
  std::vector<std::string> args{"zenity", "--file-selection"};
  if (save) {
    args.emplace_back("--save");
    args.emplace_back("--confirm-overwrite");
    if (!name.empty()) args.push_back("--filename=" + name);
  }
  for (const auto& filter : filters) {
    // A filter "Images" with png and jpg becomes "--file-filter=Images | *.png *.jpg".
    std::string filter_arg = "--file-filter=" + filter.name + " |";
    for (const auto& ext : filter.extensions) filter_arg += " *." + ext;
    args.push_back(std::move(filter_arg));
  }
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // The close-on-exec flag keeps both pipe ends out of the child; only the copy made by dup2 stays
  // open there.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed before reading, or the read loop would never see the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    log_unavailable_once();
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child even when a signal interrupts the wait; an unreaped child would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  if (!text.starts_with('/')) return FileLocation::unusable("the chosen location is not a local file path");
  return FileLocation::path(Path(text));
}

std::optional<FileLocation> show(bool save, std::span<const FileFilter> filters, std::string name) {
  // The outer optional says whether a script is active, the inner one is its answer, which may be
  // a cancel.
  if (auto answer = detail::scripted_dialog(save, filters, name)) return std::move(*answer);
  return run_zenity(save, filters, name);
}

}  // namespace

std::optional<FileLocation> pick_file(std::span<const FileFilter> filters) { return show(false, filters, {}); }

std::optional<FileLocation> save_file(std::span<const FileFilter> filters, std::string default_name) {
  return show(true, filters, std::move(default_name));
}

}  // namespace murmia::platform
