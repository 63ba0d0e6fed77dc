// The staged deletion of stored recordings: a recording's audio files are renamed to delete-pending names first,
// its rows go in one transaction, and only then are the staged files removed, so a failure at any step leaves
// either the recording whole or a staged file that the orphan clean-up settles. Retention's own deletions (the
// pass and the confirmed preview) go through it, and so does the history page's deletion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "history/history_store.h"
#include "history/retention.h"

namespace murmia::history {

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

// Deletes the planned recordings in order, each as `delete_recording_with_staged_audio` does; one recording's
// failure is logged and never stops the others.
RetentionOutcome delete_planned_recordings(HistoryStore& store, const std::filesystem::path& audio_dir,
                                           const std::vector<RetentionRow>& recordings);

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

}  // namespace murmia::history
