/*
 * Runs a repeated transcription of a stored recording and cancels such runs. A run is admitted
 * under operation_lock, reprocessed without it, then removed from the shared maps before a waiting
 * exit is tried and an error is shown. Cancelling just signals the entry in history_retries; the
 * run itself removes it when it returns.
 */
#include "app/dictation/history_retry.h"

#include <mutex>

#include "app/dictation/cancel.h"
#include "app/dictation/exit.h"
#include "app/dictation/reprocess.h"
#include "app/session/failure.h"
#include "app/session/slots.h"
#include "history/recording_json.h"

namespace murmia::session {
namespace {

// Steps refused here leave nothing registered or reserved, so nothing is cleaned up and nothing is notified.
Result<void> admit_history_retry(AppContext& ctx, const RecordingId& recording_id) {
  // Held over the checks and the reservation, so no other holder can start work between them.
  // stop_captures_for_exit takes the same lock, so an admission falls wholly before or after its
  // capture pass.
  std::lock_guard operation(ctx.operation_lock());
  if (!ctx.settings().lock()->first_run_complete) return std::unexpected(AppError(ErrorKind::DisclosureRequired));
  if (probe_session_activity(ctx)) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  return reserve_transcription_slot(ctx, recording_id);
}

}  // namespace

Result<history::HistoryRecording> run_history_retry(const platform::AppHandle& app, const RecordingId& recording_id,
                                                    bool manual, const HistoryRetryHooks& hooks) {
  auto shared = app.state<AppContext>();
  AppContext& ctx = *shared;
  if (auto admitted = admit_history_retry(ctx, recording_id); !admitted) return std::unexpected(admitted.error());

  // The outcome is kept, not returned at once, because success and failure need the same release
  // steps below.
  Result<history::HistoryRecording> outcome = reprocess_recording(app, recording_id, manual, hooks);

  {
    // Dropping the entry drops the registry's copy of the signal.
    auto retries = ctx.recordings().history_retries().lock();
    retries->erase(recording_id);
  }
  ctx.recordings().running_transcriptions().lock()->erase(recording_id);
  // Comes after both erasures, so an exit check no longer finds this run in either map. False
  // needs no handling: there was no exit to dispatch yet.
  complete_deferred_exit(app, ctx);
  if (!outcome) show_error_toast(app, outcome.error().kind());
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

Result<void> cancel_history_retry(const platform::AppHandle& app, AppContext& ctx, const RecordingId& recording_id) {
  // A copy, so the slot is unlocked again before cancel_session runs.
  const std::optional<RecordingId> active = *ctx.dictation().active_recording_id().lock();
  if (active && *active == recording_id) {
    cancel_session(app, cancel_request::Unconditional{});
    return {};
  }
  auto retries = ctx.recordings().history_retries().lock();
  // An id without an entry is not an error: the retry may have ended just before, and the call
  // still succeeds.
  if (auto found = retries->find(recording_id); found != retries->end()) found->second.cancel();
  return {};
}

void cancel_all_history_retries(AppContext& ctx) {
  auto retries = ctx.recordings().history_retries().lock();
  for (auto& [id, signal] : *retries) signal.cancel();
}

}  // namespace murmia::session
