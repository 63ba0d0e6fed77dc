/*
 * Appends events as JSON lines to segment 00 and shifts the segments one step older when the next
 * line would not fit. An event goes from journal_record or journal_try_append to the installed
 * RuntimeJournal, which takes its lock; write_record then applies the disabled and exit flags, and
 * write_record_unguarded formats, rotates, writes and syncs. Threads share state_ under lock_,
 * while process_journal is a separate atomic pointer that is set once. Rotation has to come before
 * create_journal_segment, which refuses to replace an existing segment 00.
 */
#include "journal/runtime_journal.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "core/rfc3339.h"
#include "platform/build_info.h"
#include "platform/clock.h"
#include "platform/os.h"

namespace murmia::journal {
namespace {

// Goes from null to a journal once and is never reset, so a pointer loaded from it stays valid for
// the rest of the process.
std::atomic<RuntimeJournal*> process_journal{nullptr};

}  // namespace

std::string journal_segment_name(std::size_t index) { return fmt::format("runtime-journal-{:02}.jsonl", index); }

platform::Path journal_segment_path(const platform::Path& folder, std::size_t index) {
  return folder / journal_segment_name(index);
}

std::expected<SegmentState, JournalError> check_journal_segment(const platform::Path& path) {
  auto meta = platform::sys_fs().metadata(path, platform::Follow::no);
  if (!meta) {
    // Only ENOENT counts as absent. Any other failure is passed on, so that a rotation stops
    // instead of treating a segment it could not examine as a gap.
    if (meta.error().code == ENOENT) return SegmentState::absent;
    return std::unexpected(JournalError{meta.error().text});
  }
  if (meta->type != platform::FileType::regular) {
    return std::unexpected(JournalError{"journal segment is not a regular file"});
  }
  return SegmentState::regular_file;
}

JournalResult rotate_journal_segments(const platform::Path& folder, std::size_t segment_count) {
  if (segment_count == 0) return {};
  // A failure in this pass leaves the folder as it was. Failures further down return at once and
  // do not undo the moves already made.
  for (std::size_t i = 0; i < segment_count; ++i) {
    auto state = check_journal_segment(journal_segment_path(folder, i));
    if (!state) return std::unexpected(state.error());
  }
  platform::Fs& fs = platform::sys_fs();
  const std::size_t oldest = segment_count - 1;
  {
    auto state = check_journal_segment(journal_segment_path(folder, oldest));
    if (!state) return std::unexpected(state.error());
    // The oldest segment goes first, which frees the name that the first rename below moves to.
    if (*state == SegmentState::regular_file) {
      if (auto removed = fs.remove_file(journal_segment_path(folder, oldest)); !removed) {
        return std::unexpected(JournalError{removed.error().text});
      }
    }
  }
  // With eight segments k runs from 6 down to 0, so the target k + 1 has already been vacated.
  // Counting upwards would move 00 onto 01 before 01 itself had moved. With one segment the body
  // never runs and the removal above is the whole rotation.
  for (std::size_t k = oldest; k-- > 0;) {
    const platform::Path from = journal_segment_path(folder, k);
    // Looked at again just before the move, since the entry may have changed since the first pass.
    auto state = check_journal_segment(from);
    if (!state) return std::unexpected(state.error());
    if (*state == SegmentState::absent) continue;
    if (auto moved = fs.rename(from, journal_segment_path(folder, k + 1)); !moved) {
      return std::unexpected(JournalError{moved.error().text});
    }
  }
  return {};
}

std::expected<platform::File, JournalError> create_journal_segment(const platform::Path& folder) {
  auto file = platform::sys_fs().open(journal_segment_path(folder, 0),
                                      platform::OpenMode{.write = true, .create_new = true, .nofollow = true});
  if (!file) return std::unexpected(JournalError{file.error().text});
  return std::move(*file);
}

std::string format_journal_line(const Uuid& run_id, platform::SystemTime at, std::uint32_t process_id,
                                const Event& event) {
  std::string line;
  line.reserve(256);
  line += "{\"schema_version\":1,\"time_utc\":";
  append_json_string(line, format_rfc3339_utc(at, 3));
  fmt::format_to(std::back_inserter(line), ",\"process_id\":{},\"run_id\":", process_id);
  append_json_string(line, run_id.to_string());
  line += ",\"version\":";
  append_json_string(line, platform::program_version);
  line += ",\"build_date\":";
  append_json_string(line, platform::program_build_date);
  line += ",\"local_build\":";
  line += platform::program_local_build ? "true" : "false";
  line += ",\"event\":";
  // The event is already JSON and goes in as it is, while the text values above pass through
  // append_json_string. The line feed added last is what the reader splits records on.
  line += event_json(event);
  line += "}\n";
  return line;
}

// The segment must be new and empty, because written starts at 0 and the byte limit is measured
// against that count, not against the file's size.
RuntimeJournal::RuntimeJournal(platform::Path folder, Uuid run_id, platform::File segment, std::size_t segment_count,
                               std::size_t segment_byte_limit)
    : folder_(std::move(folder)),
      run_id_(run_id),
      segment_count_(segment_count),
      segment_byte_limit_(segment_byte_limit) {
  state_.current_segment.emplace(std::move(segment));
}

JournalResult RuntimeJournal::write_locked(const Event& event) {
  // Poisoning is ignored here: a record after a panic in the writer is still worth having.
  auto guard = lock_.lock();
  return write_record(event);
}

JournalResult RuntimeJournal::try_write(const Event& event) {
  // A guard obtained here stays in attempt until the function returns, so the lock covers the
  // write below.
  auto attempt = lock_.try_lock();
  if (std::holds_alternative<platform::PoisonMutex::TryError>(attempt)) {
    return std::unexpected(JournalError{"journal busy"});
  }
  return write_record(event);
}

JournalResult RuntimeJournal::write_record(const Event& event) {
  // The two refusals at the top change no state; only a failure of the write itself sets disabled.
  if (state_.disabled) return std::unexpected(JournalError{"journal disabled"});
  // exit_complete ends the run's records: a window message the system sends while the process winds down after
  // it (the rest of a log-off's WM_ENDSESSION round) is not written after it.
  if (state_.exit_recorded) return std::unexpected(JournalError{"journal closed: the run's exit is recorded"});
  JournalResult result;
  try {
    result = write_record_unguarded(event);
  } catch (const std::exception& e) {
    // Out of memory while building the line; a panic (PanicUnwind) passes on and poisons the lock instead.
    result = std::unexpected(JournalError{e.what()});
  }
  // Every failed write ends the journal for this run, a record that is too long included. The exit
  // flag is set only once the exit record has been written and synced.
  if (!result) {
    state_.disabled = true;
  } else if (std::holds_alternative<events::ExitComplete>(event)) {
    state_.exit_recorded = true;
  }
  return result;
}

JournalResult RuntimeJournal::write_record_unguarded(const Event& event) {
  // The line is complete before the segment or the count is touched, so an exception while
  // formatting leaves both unchanged.
  const std::string line =
      format_journal_line(run_id_, platform::sys_clock().system_now(), platform::process_id(), event);
  const std::size_t length = line.size();
  // Checked before the rotation, since such a line would not fit into an empty segment either. A
  // line of exactly the limit is accepted.
  if (length > segment_byte_limit_) return std::unexpected(JournalError{"journal record exceeds segment limit"});

  // With the limit of 262144 and 262000 bytes written, a line of 144 bytes still fits exactly,
  // while one of 145 starts a new segment. Lines are never split across segments.
  if (state_.written + length > segment_byte_limit_) {
    // The file is let go before its path is renamed. The count returns to 0 only after the new
    // segment exists.
    state_.current_segment.reset();
    if (auto rotated = rotate_journal_segments(folder_, segment_count_); !rotated) return rotated;
    auto created = create_journal_segment(folder_);
    if (!created) return std::unexpected(created.error());
    state_.current_segment.emplace(std::move(*created));
    state_.written = 0;
  }
  if (!state_.current_segment) return std::unexpected(JournalError{"journal file unavailable"});

  platform::File& file = *state_.current_segment;
  if (auto w = file.write_all(line); !w) return std::unexpected(JournalError{w.error().text});
  if (auto s = file.sync_all(); !s) return std::unexpected(JournalError{s.error().text});
  state_.written += length;
  return {};
}

JournalResult journal_write_locked(RuntimeJournal& journal, const Event& event) { return journal.write_locked(event); }

bool install_journal(std::unique_ptr<RuntimeJournal> journal) {
  RuntimeJournal* expected = nullptr;
  // If another journal is already there, the unique_ptr still owns this one and destroys it on
  // return. The release half of the exchange makes the finished object visible to threads that
  // load the pointer with acquire.
  if (!process_journal.compare_exchange_strong(expected, journal.get(), std::memory_order_acq_rel)) return false;
  // Lives until the process ends; its segment stays open and every record is already on disk.
  (void)journal.release();
  return true;
}

RuntimeJournal* installed_journal() { return process_journal.load(std::memory_order_acquire); }

void journal_record(Event event) {
  // The result is dropped on purpose: callers of journal_record do not learn whether the record
  // was written.
  if (RuntimeJournal* journal = installed_journal()) (void)journal->write_locked(event);
}

JournalResult journal_try_append(Event event) {
  RuntimeJournal* journal = installed_journal();
  if (!journal) return std::unexpected(JournalError{"journal unavailable"});
  return journal->try_write(event);
}

}  // namespace murmia::journal
