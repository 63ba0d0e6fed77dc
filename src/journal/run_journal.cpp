#include "journal/run_journal.h"

#include <atomic>
#include <cstdio>

#include "core/uuid.h"
#include "journal/journal_reader.h"
#include "journal/panic_recording.h"
#include "platform/panic.h"

namespace murmia::journal {
namespace {

std::atomic<bool> unavailable_reported{false};

void report_unavailable() {
  // No logging exists yet at this point of the start-up; one line on standard error is all the user gets.
  if (unavailable_reported.exchange(true)) return;
  std::string line(journal_unavailable_message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::expected<std::unique_ptr<RuntimeJournal>, JournalError> prepare_run_journal(const platform::Path& data_dir) {
  const platform::Path folder = data_dir / journal_folder_name;
  if (auto made = platform::sys_fs().create_dir_all(folder); !made)
    return std::unexpected(JournalError{made.error().text});

  // Before the rotation, so segment 00 still holds the newest lines of the runs before this one.
  const std::optional<PreviousRun> previous = read_previous_run(folder);

  if (auto rotated = rotate_journal_segments(folder, journal_segment_count); !rotated) {
    return std::unexpected(rotated.error());
  }
  auto run_id = new_uuid_v4();
  if (!run_id) platform::panic("cannot draw the run id from the system random source: " + run_id.error().text);

  auto segment = create_journal_segment(folder);
  if (!segment) return std::unexpected(segment.error());
  auto journal = std::make_unique<RuntimeJournal>(folder, *run_id, std::move(*segment));

  if (auto w = journal_write_locked(*journal, events::ProcessStart{}); !w) return std::unexpected(w.error());
  if (previous) {
    auto w = journal_write_locked(*journal, events::PreviousRunObserved{previous->run_id, previous->status});
    if (!w) return std::unexpected(w.error());
  }
  return journal;
}

void open_run_journal(const platform::Path& data_dir) {
  if (installed_journal()) return;
  auto journal = prepare_run_journal(data_dir);
  if (!journal) {
    report_unavailable();
    return;
  }
  // Another journal installed meanwhile wins; this one is dropped and its segment closed.
  if (!install_journal(std::move(*journal))) return;
  install_panic_hook();
}

}  // namespace murmia::journal
