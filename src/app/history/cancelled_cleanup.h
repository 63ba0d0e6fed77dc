// Deleting a cancelled recording without a trace: its row becomes a tombstone first, then its audio goes, then its
// rows. Whatever a failure leaves behind is found again by a later pass: a retry thread with a connection of its
// own repeats the deletion until the recording is verifiably gone, and the maintenance task takes over after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "app/session/recording_work.h"
#include "core/recording_id.h"
#include "history/history_store.h"

namespace murmia::app_history {

// A cancelled recording's row, kept as a tombstone until its deletion is complete.
inline bool is_cancelled_tombstone(const history::HistoryRecording& row) {
  return row.last_error_code == std::optional<std::string>("Cancelled");
}

// One deletion pass over `history` (the caller holds its lock when it is the shared connection). True when the
// rows and audio files are gone, or there was nothing to delete; failures are logged, never returned. Audio is
// only touched once the row is a tombstone or no row exists.
bool cleanup_cancelled_recording(history::HistoryStore& history, const std::filesystem::path& audio_dir,
                                 const RecordingId& recording_id);

// Starts the retry thread for the id unless one runs for it already.
void spawn_cancelled_cleanup_retry(session::AppContext& ctx, const RecordingId& recording_id);

// What the retry thread owns.
struct CleanupRetryContext {
  std::filesystem::path database_path;
  std::filesystem::path audio_dir;
  RecordingId recording_id;
  std::shared_ptr<session::RecordingIdSet> retry_ids;
};

inline constexpr std::uint32_t cleanup_retry_attempts = 8;

// The retry thread's body: up to eight attempts, each with a new connection, waiting 100 ms doubled after each
// failed attempt (on the installed clock); done once no row, no audio file and no staged copy of the id is left.
void retry_cancelled_cleanup(CleanupRetryContext context);

// True when nothing of the recording's audio is left in `audio_dir`: the id is a UUID, none of its eight files
// exists and no staged copy of it is listed (no folder at all counts as clean).
bool cancelled_audio_verified_clean(const std::filesystem::path& audio_dir, const RecordingId& recording_id);

}  // namespace murmia::app_history
