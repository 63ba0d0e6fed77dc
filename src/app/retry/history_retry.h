// Running a stored recording through transcription again from the history page: the admission checks, the retry
// registry that lets a run be cancelled by its recording id, the clean-up after the run, and the cancel command.
// The outcome goes to the row and back to the page only; no text is typed anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "history/history_store.h"
#include "platform/app.h"

namespace murmia::retry {

// Test seams; none in the program.
struct HistoryRetryHooks {
  std::function<void()> before_mark_started;  // the row is read and the upload file made; nothing written yet
};

// The body of retry_recording (manual false: the stored audio again) and manual_reprocess (manual true: the raw
// capture filtered again with the active preset). Holds operation_lock only for the admission: DisclosureRequired
// before the first-run disclosure, TranscriptionInProgress while anything is busy, or the slot's refusal, each
// without a notification. After the run the registry entry and the running slot are given back, a waiting exit is
// let go, and a failure other than Cancelled is notified. Blocks the calling worker.
Result<history::HistoryRecording> run_history_retry(const platform::AppHandle& app, const RecordingId& recording_id,
                                                    bool manual, const HistoryRetryHooks& hooks = {});

// The recording as retry_recording and manual_reprocess answer it.
Result<std::string> run_history_retry_command(const platform::AppHandle& app, const RecordingId& recording_id,
                                              bool manual);

// The live dictation's recording is cancelled as a whole session (which also cancels every registered retry);
// any other id only has its retry's signal set, when one is registered. Never waits for the run.
Result<void> cancel_history_retry(const platform::AppHandle& app, session::AppContext& ctx,
                                  const RecordingId& recording_id);

// Sets every registered retry's signal; the registry lock is held for the walk only.
void cancel_all_history_retries(session::AppContext& ctx);

}  // namespace murmia::retry
