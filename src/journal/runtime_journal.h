// The run journal's writer: eight rotating JSON-lines segments in the "diagnostics" folder, one record per line,
// each flushed to disk before the caller goes on. A write failure switches the journal off for the rest of the
// run; nobody above ever sees it. The journal never logs and takes no other lock while it holds its own, so any
// lock of the program may be held around a call to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "journal/event.h"
#include "platform/fs.h"
#include "platform/sync.h"

namespace murmia::journal {

inline constexpr std::size_t journal_segment_count = 8;
inline constexpr std::size_t journal_segment_byte_limit = 262'144;
inline constexpr std::string_view journal_folder_name = "diagnostics";

// Why the journal could not do something: a short text no caller inspects ("journal busy", "journal disabled",
// a system failure, ...). It stays inside the journal and the start-up that opens it.
struct JournalError {
  std::string message;

  friend bool operator==(const JournalError&, const JournalError&) = default;
};

using JournalResult = std::expected<void, JournalError>;

// "runtime-journal-00.jsonl" ... "runtime-journal-07.jsonl".
std::string journal_segment_name(std::size_t index);
platform::Path journal_segment_path(const platform::Path& folder, std::size_t index);

enum class SegmentState : std::uint8_t { absent, regular_file };
// Examines a segment path without following links. A directory, a link or any other non-regular entry (FIFO,
// socket, device) is the failure "journal segment is not a regular file".
std::expected<SegmentState, JournalError> check_journal_segment(const platform::Path& path);
// Moves every segment one step older: 07 is deleted, 06 becomes 07, ..., 00 becomes 01; gaps move up with them.
// Every path is checked before anything changes.
JournalResult rotate_journal_segments(const platform::Path& folder, std::size_t segment_count);
// Creates segment 00 as a new file for writing; fails when it exists.
std::expected<platform::File, JournalError> create_journal_segment(const platform::Path& folder);

// The compact line of one record, line feed included.
std::string format_journal_line(const Uuid& run_id, platform::SystemTime at, std::uint32_t process_id,
                                const Event& event);

struct JournalWriterState {
  std::optional<platform::File> current_segment;  // segment 00; none while a rotation runs or after one failed
  std::size_t written = 0;                        // bytes this run wrote to the current segment
  bool disabled = false;                          // set by the first failed write, never cleared
  bool exit_recorded = false;                     // exit_complete is written: the run's last record
};

class RuntimeJournal {
 public:
  RuntimeJournal(platform::Path folder, Uuid run_id, platform::File segment,
                 std::size_t segment_count = journal_segment_count,
                 std::size_t segment_byte_limit = journal_segment_byte_limit);

  const platform::Path& folder() const { return folder_; }
  const Uuid& run_id() const { return run_id_; }
  std::size_t segment_count() const { return segment_count_; }
  std::size_t segment_byte_limit() const { return segment_byte_limit_; }
  bool is_poisoned() const { return lock_.is_poisoned(); }

  // Waits for the lock (a poisoned lock too) and writes one record.
  JournalResult write_locked(const Event& event);
  // Never waits: a lock held by any thread (this one included) or poisoned is "journal busy".
  JournalResult try_write(const Event& event);

 private:
  // The caller holds the lock.
  JournalResult write_record(const Event& event);
  JournalResult write_record_unguarded(const Event& event);

  platform::Path folder_;
  Uuid run_id_;
  std::size_t segment_count_;
  std::size_t segment_byte_limit_;
  platform::PoisonMutex lock_;
  JournalWriterState state_;  // only touched with lock_ held
};

// The given journal's blocking write; the opening uses it before the journal is installed.
JournalResult journal_write_locked(RuntimeJournal& journal, const Event& event);

// Installs the process-wide journal once. False when one was installed already; `journal` is then dropped.
bool install_journal(std::unique_ptr<RuntimeJournal> journal);
// The process-wide journal, or null; never takes a lock.
RuntimeJournal* installed_journal();

// Appends one event, waiting for the lock; without a journal the event is discarded. Never fails.
void journal_record(Event event);
// Appends one event without waiting; "journal busy" when the lock is held or poisoned.
JournalResult journal_try_append(Event event);

}  // namespace murmia::journal
