// The journal's helper program started and ended from the test with POSIX calls: fork and exec, its output on a
// pipe, waitpid, and SIGKILL for a run that is killed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "journal_test_support.h"
#include "support/temp_dir.h"

namespace murmia::journal::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;
  std::filesystem::path stderr_file;
};

Child start_helper(const std::filesystem::path& data_dir, std::string_view mode) {
  Child child;
  child.stderr_file = data_dir.parent_path() / (data_dir.filename().string() + "-helper-stderr.txt");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string dir = data_dir.string();
  const std::string m(mode);
  const std::string err = child.stderr_file.string();
  child.pid = ::fork();
  if (child.pid < 0) throw std::runtime_error("fork failed");
  if (child.pid == 0) {
    ::dup2(out[1], 1);
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 2);
    ::close(out[0]);
    ::execl(MURMIA_JOURNAL_HELPER, MURMIA_JOURNAL_HELPER, dir.c_str(), m.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  child.stdout_fd = out[0];
  return child;
}

HelperResult finish(Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(child.stdout_fd);
  HelperResult r;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.stderr_text = murmia::testing::read_file(child.stderr_file);
  std::filesystem::remove(child.stderr_file);
  return r;
}

}  // namespace

HelperResult run_helper(const std::filesystem::path& data_dir, std::string_view mode) {
  Child child = start_helper(data_dir, mode);
  return finish(child);
}

HelperResult run_helper_and_kill(const std::filesystem::path& data_dir) {
  Child child = start_helper(data_dir, "hang");
  // The helper prints "ready" once its journal holds its records; the pipe read waits for exactly that.
  std::string got;
  char c;
  while (got.find('\n') == std::string::npos && ::read(child.stdout_fd, &c, 1) == 1) got += c;
  ::kill(child.pid, SIGKILL);
  return finish(child);
}

}  // namespace murmia::journal::testing
