/*
 * Builds the input that the journal's tests feed in and splits what they leave on disk back into
 * lines. A malformed id or a segment that cannot be created throws, so a broken set-up stops the
 * test at its cause. A journal opened here takes over the segment just created in its folder,
 * which is moved into it.
 */
#include "journal_test_support.h"

#include <stdexcept>

#include "support/temp_dir.h"

namespace murmia::journal::testing {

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
    // A tail without a line feed still counts: "a\nb" gives two lines, while "a\n" gives one,
    // because `at` then equals the size and the loop ends.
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

}  // namespace murmia::journal::testing
