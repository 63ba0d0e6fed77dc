// Child processes on Linux: fork and exec, the output on a pipe, waitpid, and SIGKILL for a forced end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "platform/os.h"
#include "support/child_process.h"

namespace murmia::testing {

// Runs a child through fork and exec and keeps its pid and the read end of its output pipe, which
// stays -1 when the output goes to a file. The child's end can be collected from the system only
// once, so running() and wait() both store it in end_ and later calls answer from there. Forced
// ends and the destructor go through the same two methods, which leaves no zombie behind.
struct ChildProcess::Handles {
  pid_t pid = -1;
  int output = -1;
};

namespace {

ChildEnd end_of(int status) {
  ChildEnd end;
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  // An end by SIGTERM, signal 15, gives exit code 143; SIGKILL gives no code, whoever sent it.
  end.forced = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFSIGNALED(status) && !end.forced) end.exit_code = 128 + WTERMSIG(status);
  return end;
}

}  // namespace

std::vector<std::string> this_command_line(int argc, char** argv) { return {argv, argv + argc}; }

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : handles_(new Handles) {
  int out[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other programs this process starts, where a stray write
  // end would hold off the end of output. The copy dup2 makes in the child lacks the flag and
  // survives the exec.
  if (options.stdout_file.empty() && ::pipe2(out, O_CLOEXEC) != 0) {
    delete handles_;
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is made before the fork: after it, only calls that are safe there.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change or go away before the exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string out_file = options.stdout_file.string();
  const std::string err_file = options.stderr_file.string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (out[0] >= 0) ::close(out[0]);
    if (out[1] >= 0) ::close(out[1]);
    delete handles_;
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    const auto redirect = [](const std::string& file, int target) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // A file that cannot be opened shows up as exit code 127, as a failed exec does, not as an
      // exception in the test.
      if (fd < 0) ::_exit(127);
      ::dup2(fd, target);
      ::close(fd);
    };
    if (out_file.empty()) {
      ::dup2(out[1], STDOUT_FILENO);
    } else {
      redirect(out_file, STDOUT_FILENO);
    }
    if (!err_file.empty()) redirect(err_file, STDERR_FILENO);
    if (options.environment) {
      ::execve(argv[0], argv.data(), env.data());
    } else {
      ::execv(argv[0], argv.data());
    }
    ::_exit(127);
  }
  // While the parent held this write end, reading could never reach the end of the output.
  if (out[1] >= 0) ::close(out[1]);
  handles_->pid = pid;
  handles_->output = out[0];
}

ChildProcess::~ChildProcess() {
  if (!end_) end_by_force();
  if (handles_->output >= 0) ::close(handles_->output);
  delete handles_;
}

int ChildProcess::process_id() const { return handles_->pid; }

std::size_t ChildProcess::read_some(char* buffer, std::size_t size) {
  if (handles_->output < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(handles_->output, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool ChildProcess::running() {
  if (end_) return false;
  int status = 0;
  const pid_t done = ::waitpid(handles_->pid, &status, WNOHANG);
  if (done == 0) return true;
  // When waitpid fails, the stored end has neither an exit code nor the forced mark.
  end_ = done == handles_->pid ? end_of(status) : ChildEnd{};
  return false;
}

ChildEnd ChildProcess::wait() {
  if (end_) return *end_;
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(handles_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  end_ = done == handles_->pid ? end_of(status) : ChildEnd{};
  return *end_;
}

ChildEnd ChildProcess::end_by_force() {
  // An ended child keeps its pid until it is waited for, so the signal cannot hit an unrelated
  // process even if the child ends just after the check.
  if (running()) ::kill(handles_->pid, SIGKILL);
  return wait();
}

bool ChildProcess::ask_to_end() { return running() && ::kill(handles_->pid, SIGTERM) == 0; }

std::vector<std::string> child_environment(const std::vector<std::string>& entries) {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  for (const auto& entry : entries) {
    // The name keeps its equals sign, so "PATH=/opt" replaces the default PATH but would leave a
    // "PATHS=" entry alone.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(entry);
  }
  return environment;
}

std::filesystem::path test_program(std::string_view name) {
  return platform::current_exe().parent_path() / std::string(name);
}

void tell_parent(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A role that cannot reach its parent ends at once with 4.
    if (n <= 0) ::_exit(4);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace murmia::testing
