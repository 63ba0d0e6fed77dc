// The end of a history retry: the transcription's outcome turned into the row, written so that a passing database
// failure never loses it, the row put back when the run was cancelled, the live session told when the recording is
// its active one, and the command's answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/processing/transcribe.h"
#include "app/session/app_context_fwd.h"
#include "app/session/recording_row.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "history/history_store.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"

namespace murmia::app_history {

// The first wait after a failed write, doubled after each further failure up to the longest.
inline constexpr platform::Duration retry_write_first_delay = std::chrono::milliseconds(100);
inline constexpr platform::Duration retry_write_longest_delay = std::chrono::seconds(1);

struct RetryFinalization {
  explicit RetryFinalization(platform::AppHandle handle) : app(std::move(handle)) {}
  platform::AppHandle app;
  RecordingId recording_id;
  history::HistoryRecording work;    // status processing, the run's model (and new processed file)
  history::HistoryRecording backup;  // the row as the run first read it
  Result<processing::TranscriptionOutcome> outcome = std::unexpected(AppError(ErrorKind::Cancelled));
  std::optional<std::filesystem::path> created_processed;  // manual reprocess only
  platform::CancelSignal cancel;
  settings::AppSettings snapshot;
};

// Writes the outcome (retried without limit until the database takes it, unless the exit has begun), publishes
// "history://changed" and the session, and answers the written record, Cancelled, the transcription's error,
// StorageFailed "recording was removed before retry completed", or, when the exit cut the writes short, the
// database's error.
Result<history::HistoryRecording> finalize_history_retry(RetryFinalization input);

}  // namespace murmia::app_history
