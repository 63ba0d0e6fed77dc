// Retention: which stored recordings the user's age and size limits delete, what a changed limit would delete
// (the preview the user confirms), the staged delete of one recording, and the clean-up of audio files no row
// refers to. Every file operation on a recording's audio goes through `resolve_audio_file`, so a row can never
// make retention touch a file outside the audio folder.
//
// Callers collect the protected ids and names first (each context lock alone), then take the history lock and
// call these with it held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app_error.h"
#include "history/history_store.h"
#include "json/decode_error.h"
#include "json/source.h"

namespace murmia::history {

// Recordings nothing may delete right now, and bare audio file names nothing may remove.
using ProtectedIds = std::set<std::string>;
using ProtectedNames = std::unordered_set<std::string>;

// A day count of 1, 3, 7, 30 or 90; none keeps recordings forever.
struct RetentionPolicy {
  std::optional<std::uint32_t> days;
  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};
// A byte count; none is unlimited (the form settings::parse_storage_limit gives).
using StorageLimit = std::optional<std::uint64_t>;

// Exactly "1d", "3d", "7d", "30d" or "90d"; every other text keeps recordings forever.
RetentionPolicy parse_retention_days(std::string_view text);

// The name a staged file gets: its stored name, this marker and a random UUID.
inline constexpr std::string_view delete_pending_marker = ".murmia-delete-pending-";

// What retention reads of a `recordings` row: enough to plan, protect and delete it.
struct RetentionRow {
  std::string id;
  SystemTime created_at{};
  std::optional<std::string> raw_audio_path;
  std::optional<std::string> processed_audio_path;
  bool tombstone = false;  // last error code "Cancelled"
  friend bool operator==(const RetentionRow&, const RetentionRow&) = default;
};

// Every row's retention columns, in the order of `list_all_recordings` and with its storage-class checks on the
// columns read; a plan over a large history reads nothing else.
Result<std::vector<RetentionRow>> list_retention_rows(HistoryStore& store);

struct RetentionPlan {
  std::vector<RetentionRow> recordings;  // age selections oldest first, then size selections oldest first
  std::uint64_t protected_entries = 0;
  std::uint64_t protected_bytes = 0;
  std::uint64_t total_audio_bytes = 0;
};

// What a setting would delete; the user confirms exactly this.
struct RetentionPreview {
  std::uint64_t entries_to_delete = 0;
  std::vector<std::string> recording_ids_to_delete;
  std::uint64_t files_to_delete = 0;
  std::uint64_t bytes_to_free = 0;
  std::uint64_t protected_entries = 0;
  std::uint64_t protected_bytes = 0;
  std::uint64_t total_audio_bytes = 0;
  // Every field, the ids element by element in order.
  friend bool operator==(const RetentionPreview&, const RetentionPreview&) = default;
};

bool retention_preview_equals(const RetentionPreview& a, const RetentionPreview& b);
// Compact JSON, keys "entriesToDelete", "recordingIdsToDelete", "filesToDelete", "bytesToFree",
// "protectedEntries", "protectedBytes", "totalAudioBytes" in this order.
std::string serialize_retention_preview(const RetentionPreview& preview);
// The object form (all seven keys, each once; others skipped) or an array of the seven values in key order.
json::Decoded<RetentionPreview> read_retention_preview(json::Source& source);

// The id is protected, or the file name of either stored audio path is a protected name.
bool is_recording_protected(const HistoryRecording& recording, const ProtectedIds& ids, const ProtectedNames& names);
// The sizes of the recording's raw and processed files (links followed); anything unreadable counts 0.
std::uint64_t recording_audio_bytes(const std::filesystem::path& audio_dir, const HistoryRecording& recording);

// Fails only with the StorageFailed of reading the rows. Cutoffs come from the system clock.
Result<RetentionPlan> plan_retention(HistoryStore& store, const std::filesystem::path& audio_dir,
                                     RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                     const ProtectedNames& names);
Result<RetentionPreview> compute_retention_preview(HistoryStore& store, const std::filesystem::path& audio_dir,
                                                   RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                                   const ProtectedNames& names);

// One audio file moved aside under its delete-pending name.
struct StagedAudio {
  std::filesystem::path stored_path;
  std::filesystem::path staged_path;
};

// Renames the recording's existing audio files to delete-pending names, raw first. A stored path that is not a
// bare file name is no file of ours: it is logged with the id and skipped, so the rows can still go. Any other
// failure puts back what this call staged and fails (with the undo's error when the undo fails too).
Result<std::vector<StagedAudio>> stage_audio_for_delete(const std::filesystem::path& audio_dir,
                                                        const HistoryRecording& recording);
// Renames staged files back, last first; every file is tried and every problem reported together.
Result<void> restore_staged_audio(const std::vector<StagedAudio>& staged);

enum class DeleteOutcome : std::uint8_t { deleted, not_found };

// Stages the audio, deletes the attempt, suppression and recording rows in one transaction (the usage ledgers
// keep theirs), then removes the staged files. A failed transaction, or a row already gone, puts the files back.
Result<DeleteOutcome> delete_recording_with_staged_audio(HistoryStore& store, const std::filesystem::path& audio_dir,
                                                         const HistoryRecording& recording);

// The history page's deletion: stages the audio like the retention delete, but removes the recording's usage rows
// with its other rows (one transaction), so the statistics stop counting a dictation the user deleted. False when
// no row had the id (the files are put back). Rows gone but a staged file left: StorageFailed "history was
// deleted, but audio cleanup is pending: ..." naming each file with its error.
Result<bool> delete_history_entry(HistoryStore& store, const std::filesystem::path& audio_dir,
                                  const HistoryRecording& recording);

struct RetentionOutcome {
  std::vector<std::string> deleted;     // rows gone
  std::vector<std::string> incomplete;  // row still there, or audio left staged (then in both lists)
};

// Plans and deletes; only the planning error fails it. One recording's failure never stops the others.
Result<RetentionOutcome> apply_retention(HistoryStore& store, const std::filesystem::path& audio_dir,
                                         RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                         const ProtectedNames& names);

struct RetentionDeletionReport {
  std::vector<std::string> deleted;
  std::vector<std::string> failed;
};

// Deletes exactly the confirmed recordings. Every id is checked before anything is deleted: a database error
// fails the call, a missing or now protected recording refuses it with "retention preview changed; review the
// updated preview before applying". Then each is deleted in order; a failed delete is logged and recorded, and
// the next id follows.
Result<RetentionDeletionReport> apply_retention_deletions(HistoryStore& store, const std::filesystem::path& audio_dir,
                                                          const std::vector<std::string>& ids,
                                                          const ProtectedIds& protected_ids,
                                                          const ProtectedNames& protected_names);

// "filter-sample.wav", or a "filter-preview..." name that is not a generated preview's: the filter sample's own
// files, which the orphan clean-up leaves.
bool is_filter_artifact_name(std::string_view name);

// Removes audio files no row refers to and settles staged files left by an interrupted delete (renamed back while
// a row still names them, removed otherwise). A file that cannot be settled now (held open, its name taken) is
// logged with its paths and left for a later pass; only a failing database or folder listing fails the call. A
// missing audio folder is success.
Result<void> cleanup_orphan_audio(HistoryStore& store, const std::filesystem::path& audio_dir,
                                  const ProtectedNames& protected_names);

}  // namespace murmia::history
