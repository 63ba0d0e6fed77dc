// The run journal of the session tests: installed once per test program in a folder of its own, and read back by
// counting the records of one event name.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "journal/runtime_journal.h"
#include "support/temp_dir.h"

namespace murmia::session::testing {

inline const std::filesystem::path& session_journal_folder() {
  static const std::filesystem::path folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("murmia-session-journal-" + std::to_string(::getpid()));
    std::filesystem::remove_all(f);
    std::filesystem::create_directories(f);
    auto segment = journal::create_journal_segment(f);
    auto id = new_uuid_v4();
    if (segment && id) journal::install_journal(std::make_unique<journal::RuntimeJournal>(f, *id, std::move(*segment)));
    return f;
  }();
  return folder;
}

// How many records of the event `name` the journal holds.
inline std::size_t journal_count(std::string_view name) {
  const std::string text = murmia::testing::read_file(journal::journal_segment_path(session_journal_folder(), 0));
  const std::string needle = "\"" + std::string(name) + "\"";
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace murmia::session::testing
