/*
 * Puts admission before reprocess_recording and clean-up after it. The slot reserved under
 * operation_lock outlasts that lock and stays held through the run, which can therefore block
 * without holding the lock. Cancelling works from outside the run, through the registry entry or
 * the live session.
 */
#include "app/retry/history_retry.h"

#include <mutex>

#include "app/capture/deferred_exit.h"
#include "app/dictation/cancel.h"
#include "app/retry/reprocess.h"
#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/slots.h"
#include "history/recording_json.h"

namespace murmia::retry {
namespace {

// Steps refused here leave nothing registered or reserved, so nothing is cleaned up and nothing is notified.
Result<void> admit_history_retry(session::AppContext& ctx, const RecordingId& recording_id) {
  // One lock spans the checks and the reservation, so no other holder of operation_lock can act
  // between them.
  std::lock_guard operation(ctx.operation_lock());
  if (!ctx.settings().lock()->first_run_complete) return std::unexpected(AppError(ErrorKind::DisclosureRequired));
  if (probe_session_activity(ctx)) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  return reserve_transcription_slot(ctx, recording_id);
}

}  // namespace

Result<history::HistoryRecording> run_history_retry(const platform::AppHandle& app, const RecordingId& recording_id,
                                                    bool manual, const HistoryRetryHooks& hooks) {
  auto shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  if (auto admitted = admit_history_retry(ctx, recording_id); !admitted) return std::unexpected(admitted.error());

  Result<history::HistoryRecording> outcome = reprocess_recording(app, recording_id, manual, hooks);

  // Reached on success and on failure, including when reprocess_recording refuses before
  // registering. Keep early returns out of the lines between the run and this clean-up, or the
  // slot stays taken. The slot is given back before the waiting exit is let go.
  ctx.recordings().end_history_retry(recording_id);
  ctx.recordings().release_transcription(recording_id);
  capture::complete_deferred_exit(app, ctx);
  if (!outcome) session::show_error_toast(app, outcome.error().kind());
  return outcome;
}

Result<std::string> run_history_retry_command(const platform::AppHandle& app, const RecordingId& recording_id,
                                              bool manual) {
  auto outcome = run_history_retry(app, recording_id, manual);
  if (!outcome) return std::unexpected(outcome.error());
  std::string out;
  history::serialize_recording(*outcome, out);
  return out;
}

Result<void> cancel_history_retry(const platform::AppHandle& app, session::AppContext& ctx,
                                  const RecordingId& recording_id) {
  const std::optional<RecordingId> active = ctx.dictation().active_recording_id();
  // With no active recording the id goes to the retry registry. Both paths answer ok, so success
  // means the request was passed on, not that a run has stopped.
  if (active && *active == recording_id) {
    dictation::cancel_session(app, dictation::cancel_request::Unconditional{});
    return {};
  }
  ctx.recordings().cancel_history_retry(recording_id);
  return {};
}

void cancel_all_history_retries(session::AppContext& ctx) { ctx.recordings().cancel_all_history_retries(); }

}  // namespace murmia::retry
