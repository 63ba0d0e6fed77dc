// Small helpers shared by the journal's tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "journal/runtime_journal.h"

namespace murmia::journal::testing {

inline constexpr std::string_view run_a = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
inline constexpr std::string_view run_b = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view run_c = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

Uuid uuid(std::string_view text);
// A record line as the writer makes it, with a fixed time and process id, without the line feed.
std::string record_line(std::string_view run_id, std::string_view event_json);
// The lines of a file, split at line feeds (an unterminated last line counts too).
std::vector<std::string> lines_of(const std::filesystem::path& file);
// A journal on a fresh segment 00 in `folder` (which is created), not installed.
std::unique_ptr<RuntimeJournal> open_test_journal(const std::filesystem::path& folder, std::string_view run_id = run_a,
                                                  std::size_t segment_byte_limit = journal_segment_byte_limit);

struct HelperResult {
  int exit_status = -1;  // -1 when it was ended by force
  bool forced = false;
  std::string stderr_text;
};
// Runs the helper program to its end.
HelperResult run_helper(const std::filesystem::path& data_dir, std::string_view mode);
// Runs the helper in "hang" mode, waits until it has opened its journal, then ends it by force
// (SIGKILL on Linux, TerminateProcess on Windows), as a crash ends it.
HelperResult run_helper_and_kill(const std::filesystem::path& data_dir);

}  // namespace murmia::journal::testing
