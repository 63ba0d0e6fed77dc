// The history database "history.sqlite": one connection (`HistoryStore`), the rows every stage of a dictation
// writes, and the usage ledgers the statistics read. The store has no lock of its own: the shared context's
// history lock serialises all use of the shared store, and a privately opened store belongs to its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "history/stored_time.h"

namespace murmia::history {

namespace detail {
class Db;
}

// Usage rows are kept this long (a fixed number of seconds, not calendar months).
inline constexpr std::chrono::seconds usage_retention{7'776'000};
// A statement that meets another connection's lock waits this long before it fails.
inline constexpr std::chrono::milliseconds busy_timeout{5000};

class HistoryStore {
 public:
  HistoryStore(HistoryStore&& other) noexcept;
  HistoryStore& operator=(HistoryStore&& other) noexcept;
  ~HistoryStore();

  // For the room's own statements.
  detail::Db& db() { return *db_; }

 private:
  friend Result<HistoryStore> open_history_database(const std::filesystem::path& path);
  explicit HistoryStore(std::unique_ptr<detail::Db> db);
  std::unique_ptr<detail::Db> db_;
};

// Creates the folder and the file when missing, sets up the connection (write-ahead log, foreign keys, busy
// timeout), brings the schema of any earlier version up to date, runs the one-time migrations and prunes usage
// older than `usage_retention`. Any failing step gives StorageFailed and no store.
Result<HistoryStore> open_history_database(const std::filesystem::path& path);

enum class RecordingStatus : std::uint8_t { processing, completed, failed, interrupted };

std::string_view recording_status_text(RecordingStatus status);
// Exactly "completed", "failed" or "interrupted" give those values; every other text gives processing.
RecordingStatus parse_recording_status(std::string_view text);

// One `recordings` row as the program holds it (the derived search key is not part of it).
struct HistoryRecording {
  std::string id;
  SystemTime created_at{};
  SystemTime updated_at{};
  std::int64_t duration_ms = 0;
  std::optional<std::string> raw_audio_path;  // bare file name in the audio folder
  std::optional<std::string> processed_audio_path;
  std::optional<std::string> transcript;
  RecordingStatus status = RecordingStatus::processing;
  std::string provider;  // "openrouter" or "openai"; empty on a cancelled tombstone
  std::string model;
  std::int64_t attempt_count = 0;
  std::optional<std::string> last_error_code;  // AppError name; "Cancelled" marks a tombstone
  std::optional<std::string> last_error_message;
  std::optional<SystemTime> request_started_at;
  std::optional<SystemTime> completed_at;
  std::optional<std::string> usage_json;
  std::optional<double> cost;  // US dollars, as the provider reported it
  std::optional<std::string> generation_id;
  std::optional<std::int64_t> latency_ms;

  friend bool operator==(const HistoryRecording&, const HistoryRecording&) = default;
};

// The search key of a row: transcript, last error message, last error code and model, folded and joined.
std::string recording_search_key(const HistoryRecording& recording);

// The row written when a dictation starts, in one transaction: the `recordings` row, the id taken off
// `usage_suppressed`, and the dictation's `usage_dictations` row unless one exists.
Result<void> insert_recording(HistoryStore& store, const HistoryRecording& recording);

// Rewrites every column but `id` and `created_at`, and keeps the usage row's duration and status (and its model,
// unless that row carries a cost) in step. False when no row has the id. Opens no transaction.
Result<bool> update_recording_row(HistoryStore& store, const HistoryRecording& recording);
// `update_recording_row` inside its own transaction.
Result<bool> commit_recording_update(HistoryStore& store, const HistoryRecording& recording);

Result<std::optional<HistoryRecording>> find_recording(HistoryStore& store, std::string_view id);
// Every row, newest first by the stored text.
Result<std::vector<HistoryRecording>> list_all_recordings(HistoryStore& store);

// Turns the row into the cancelled tombstone and drops its attempt and usage rows; the id is suppressed from
// further usage whether or not the row existed. True when a row was turned.
Result<bool> mark_recording_cancelled(HistoryStore& store, std::string_view id);

// Deletes the recording with its attempt, usage and suppression rows in one transaction; answers the row as it
// was before (none when there was no row, the other rows of that id are deleted all the same).
Result<std::optional<HistoryRecording>> delete_recording_rows(HistoryStore& store, std::string_view id);

Result<std::int64_t> count_recording_attempts(HistoryStore& store, std::string_view recording_id);

// One finished transcription request of a dictation.
struct TranscriptionAttempt {
  std::string id;  // random version-4 UUID
  std::string recording_id;
  std::int64_t attempt_number = 1;  // from 1 within the recording
  SystemTime started_at{};
  std::optional<SystemTime> ended_at;
  std::string outcome;                        // "success", "error" or "cancelled"
  std::optional<std::string> error_category;  // "tls_trust", "connect_eof", "timeout", "reset", "http", "other"
  std::optional<std::int64_t> http_status;
  std::optional<std::int64_t> latency_ms;
};

// Stores the attempt row, raises the recording's attempt count (never lowers it) and adds the usage row, in one
// transaction. Writes nothing, and succeeds, for a recording that does not exist or whose usage is suppressed.
// `model` is the model to bill (the recording's model when none); `cost` and `estimate` go to the usage row only.
Result<void> insert_transcription_attempt(HistoryStore& store, const TranscriptionAttempt& attempt,
                                          std::optional<double> cost, std::optional<std::string> model,
                                          std::optional<double> estimate);

// Deletes usage rows older than `cutoff` and suppression rows of recordings that no longer exist, in one
// transaction. True when a usage row was deleted.
Result<bool> prune_usage_before(HistoryStore& store, SystemTime cutoff);


}  // namespace murmia::history
