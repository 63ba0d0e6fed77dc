// The journal's helper program started and ended from the test (support/child_process.h): its output on a pipe,
// its standard error in a file beside the data folder, and a forced end for a run that is killed.
#include "journal_test_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace murmia::journal::testing {
namespace {

using murmia::testing::ChildProcess;

std::filesystem::path stderr_file_of(const std::filesystem::path& data_dir) {
  return data_dir.parent_path() / (data_dir.filename().string() + "-helper-stderr.txt");
}

ChildProcess start_helper(const std::filesystem::path& data_dir, std::string_view mode) {
  return ChildProcess(murmia::testing::test_program("journal_run_helper"), {data_dir.string(), std::string(mode)},
                      {.stderr_file = stderr_file_of(data_dir)});
}

HelperResult finish(ChildProcess& child, const std::filesystem::path& data_dir, bool by_force) {
  const auto end = by_force ? child.end_by_force() : child.wait();
  HelperResult r;
  r.exit_status = end.exit_code.value_or(-1);
  r.forced = end.forced;
  // The C runtime of Windows ends each line of standard error with a carriage return and line feed; the cases read
  // the lines alike on either system.
  r.stderr_text = murmia::testing::read_file(stderr_file_of(data_dir));
  for (std::size_t at; (at = r.stderr_text.find("\r\n")) != std::string::npos;) r.stderr_text.erase(at, 1);
  std::filesystem::remove(stderr_file_of(data_dir));
  return r;
}

}  // namespace

HelperResult run_helper(const std::filesystem::path& data_dir, std::string_view mode) {
  ChildProcess child = start_helper(data_dir, mode);
  return finish(child, data_dir, false);
}

HelperResult run_helper_and_kill(const std::filesystem::path& data_dir) {
  ChildProcess child = start_helper(data_dir, "hang");
  // The helper prints "ready" once its journal holds its records; the pipe read waits for exactly that.
  (void)child.read_line();
  return finish(child, data_dir, true);
}

}  // namespace murmia::journal::testing
