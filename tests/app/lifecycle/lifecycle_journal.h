// The run journal of the lifecycle tests: the session tests' journal (one per test program), read back as the
// event members of its records in order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/session/session_journal.h"
#include "journal/runtime_journal.h"
#include "support/temp_dir.h"

namespace murmia::lifecycle::testing {

// The "event" member of every record so far, as written.
inline std::vector<std::string> journal_events() {
  const std::string text =
      murmia::testing::read_file(journal::journal_segment_path(session::testing::session_journal_folder(), 0));
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const std::size_t event = line.find(R"("event":)");
    if (event != std::string::npos) out.push_back(line.substr(event + 8, line.size() - event - 9));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The records written since `mark` (a size of journal_events()).
inline std::vector<std::string> journal_events_since(std::size_t mark) {
  auto all = journal_events();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

}  // namespace murmia::lifecycle::testing
