#include "journal_test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <stdexcept>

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

Uuid uuid(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) throw std::invalid_argument("bad uuid in test");
  return *id;
}

std::string record_line(std::string_view run_id, std::string_view event_json) {
  return std::string(R"({"schema_version":1,"time_utc":"2026-01-01T00:00:00.000Z","process_id":7,"run_id":")") +
         std::string(run_id) + R"(","version":"0.5.2","build_date":"2026-11-29","local_build":false,"event":)" +
         std::string(event_json) + "}";
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  const std::string text = murmia::testing::read_file(file);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return lines;
}

std::unique_ptr<RuntimeJournal> open_test_journal(const std::filesystem::path& folder, std::string_view run_id,
                                                  std::size_t segment_byte_limit) {
  std::filesystem::create_directories(folder);
  auto segment = create_journal_segment(folder);
  if (!segment) throw std::runtime_error("cannot create segment: " + segment.error().message);
  return std::make_unique<RuntimeJournal>(folder, uuid(run_id), std::move(*segment), journal_segment_count,
                                          segment_byte_limit);
}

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
