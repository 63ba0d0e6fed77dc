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

struct ChildProcess::Handles {
  pid_t pid = -1;
  int output = -1;
};

namespace {

ChildEnd end_of(int status) {
  ChildEnd end;
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  end.forced = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return end;
}

}  // namespace

std::vector<std::string> this_command_line(int argc, char** argv) { return {argv, argv + argc}; }

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& stderr_file)
    : handles_(new Handles) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    delete handles_;
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is made before the fork: after it, only calls that are safe there.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = stderr_file.string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    delete handles_;
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (!err.empty()) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  handles_->pid = pid;
  handles_->output = out[0];
}

ChildProcess::~ChildProcess() {
  if (!end_) end_by_force();
  if (handles_->output >= 0) ::close(handles_->output);
  delete handles_;
}

std::size_t ChildProcess::read_some(char* buffer, std::size_t size) {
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
  if (running()) ::kill(handles_->pid, SIGKILL);
  return wait();
}

std::filesystem::path test_program(std::string_view name) {
  return platform::current_exe().parent_path() / std::string(name);
}

void tell_parent(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(4);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace murmia::testing
