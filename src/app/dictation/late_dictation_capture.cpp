/*
 * Two waiters receive the result of a capture that outlived its stop and bring its recording to a
 * settled state. Each runs in a fixed order: take the result, settle the row, drop the dictation
 * flag that marked the capture as unfinished, then let a postponed exit complete. The settling
 * functions choose between keeping audio as interrupted, failing the row, and handing over to the
 * stale-capture path.
 */
#include "app/dictation/late_dictation_capture.h"

#include <mutex>
#include <utility>

#include "app/capture/deferred_exit.h"
#include "app/capture/late_capture.h"
#include "app/dictation/capture_save.h"
#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/recording_row.h"
#include "history/history_store.h"
#include "platform/log.h"

namespace murmia::dictation {

void wait_shutdown_capture_end(capture::CaptureResultReceiver receiver, ShutdownCaptureEnd context) {
  capture::CaptureResult result = capture::receive_late_capture_result(receiver);
  session::AppContext& ctx = *context.ctx;
  // Without an id there is no row to settle and no reservation to return, but the flag and the
  // exit below are still handled.
  if (context.recording_id) {
    dictation::handle_late_capture_failure(ctx, *context.recording_id, std::move(result));
    // The id stays reserved until the row has been settled, so the release must not move above the
    // handler.
    ctx.recordings().release_transcription(*context.recording_id);
  }
  // The flag drops before the exit is completed, so the exit code runs with this capture no longer
  // marked as stopping.
  ctx.dictation().exchange_capture_stopping(false);
  if (context.app) capture::complete_deferred_exit(*context.app, ctx);
}

void wait_stale_capture_end(capture::CaptureResultReceiver receiver, StaleCaptureEnd context) {
  capture::CaptureResult result = capture::receive_late_capture_result(receiver);
  dictation::settle_pending_capture(*context.ctx, context.recording_id, std::move(result));
  context.ctx->dictation().set_capture_starting(false);
  if (context.app) capture::complete_deferred_exit(*context.app, *context.ctx);
}

void handle_late_capture_failure(session::AppContext& ctx, const RecordingId& recording_id,
                                 capture::CaptureResult result) {
  if (result) {
    persist_interrupted_capture_result(ctx, recording_id, *result);
    return;
  }
  log::warn(session::log_target, "late capture failed during shutdown",
            {{"error", error_kind_message(result.error())}, {"recording_id", recording_id}});
  // The row is failed with Interrupted whatever the capture reported; the capture's own error goes
  // only to the log above.
  auto persisted = persist_recording_failure(ctx, recording_id, AppError(ErrorKind::Interrupted));
  if (!persisted) {
    log::error(session::log_target, "persist interrupted recording after late shutdown capture failure",
               {{"error", error_kind_message(persisted.error())}, {"recording_id", recording_id}});
  }
}

void settle_pending_capture(session::AppContext& ctx, const RecordingId& recording_id, capture::CaptureResult result) {
  if (ctx.exit().exit_in_progress()) {
    // The lambda limits the history lock to the lookup, so it is free again before anything below
    // persists or settles.
    Result<std::optional<history::HistoryRecording>> found = [&] {
      auto history = ctx.history().lock();
      return history::find_recording(*history, recording_id);
    }();
    // A failed lookup, a missing row and a row that has left processing all fall through to the
    // stale path below, as does an exit that is no longer running.
    if (found && *found && (*found)->status == history::RecordingStatus::processing) {
      if (result) {
        persist_interrupted_capture_result(ctx, recording_id, *result);
      } else {
        log::warn(session::log_target, "pending capture failed while the app was closing",
                  {{"error", error_kind_message(result.error())}, {"recording_id", recording_id}});
        auto persisted = persist_recording_failure(ctx, recording_id, AppError(ErrorKind::Interrupted));
        if (!persisted) {
          log::error(session::log_target, "persist interrupted pending capture failure",
                     {{"error", error_kind_message(persisted.error())}, {"recording_id", recording_id}});
        }
      }
      // The exit flags are locked only for clearing the active recording, after the row has been
      // written.
      std::lock_guard flags(ctx.exit().exit_flags_lock());
      capture::clear_active_recording(ctx, recording_id);
      return;
    }
  }
  if (result) {
    settle_stale_capture_output(ctx, recording_id, *result);
    return;
  }
  log::warn(session::log_target, "late stale capture start failed",
            {{"error", error_kind_message(result.error())}, {"recording_id", recording_id}});
  settle_stale_capture(ctx, recording_id);
}

}  // namespace murmia::dictation
