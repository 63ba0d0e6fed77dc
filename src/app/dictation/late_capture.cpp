/*
 * Waits for captures that outlast their stop and settles what they leave behind. Each waiter
 * blocks on its receiver until the capture thread's result or a disconnect arrives, then keeps,
 * discards or drops the result. Those with a context clear their busy state before calling
 * complete_deferred_exit, since that call checks for pending clean-up and would otherwise be
 * refused on account of the very capture that just ended.
 */
#include "app/dictation/late_capture.h"

#include <mutex>
#include <utility>
#include <variant>

#include "app/dictation/capture_handover.h"
#include "app/dictation/capture_save.h"
#include "app/dictation/deferred_exit.h"
#include "app/dictation/dictation_control.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "history/history_store.h"
#include "platform/log.h"

namespace murmia::dictation {

// Blocks without a time limit, so it belongs on a thread that may wait as long as the capture
// takes. A disconnect becomes an ordinary error, which lets callers go through one path.
CaptureResult receive_late_capture_result(CaptureResultReceiver& receiver) {
  auto received = receiver.recv();
  if (std::holds_alternative<platform::RecvError>(received)) {
    return std::unexpected(capture_failed("capture result worker disconnected"));
  }
  return capture_join_result(std::move(std::get<CaptureJoin>(received)));
}

void wait_shutdown_capture_end(CaptureResultReceiver receiver, ShutdownCaptureEnd context) {
  CaptureResult result = receive_late_capture_result(receiver);
  session::AppContext& ctx = *context.ctx;
  if (context.recording_id) {
    // The row is settled before its reservation is released and the stopping flag falls, so the
    // exit cannot go ahead while the recording is still being written.
    dictation::handle_late_capture_failure(ctx, *context.recording_id, std::move(result));
    ctx.recordings().release_transcription(*context.recording_id);
  }
  ctx.dictation().exchange_capture_stopping(false);
  if (context.app) complete_deferred_exit(*context.app, ctx);
}

void drain_late_capture_result(CaptureResultReceiver receiver) { (void)receive_late_capture_result(receiver); }

void wait_compare_capture_end(CaptureResultReceiver receiver, CompareCaptureEnd context) {
  CaptureResult result = receive_late_capture_result(receiver);
  if (context.guard) {
    // The request is raised before the discard call, so other holders of the guard can see that
    // the files are unwanted while they are being removed.
    context.guard->discard_requested.exchange(true);
    discard_uncommitted_capture(context.guard);
  }
  dictation::clear_compare_recording_if_owner(*context.ctx, context.nonce);
  complete_deferred_exit(context.app, *context.ctx);
  publish_compare_state_hook(context.app);
}

void wait_abandoned_capture_end(CaptureResultReceiver receiver, std::shared_ptr<CaptureDiscardGuard> guard,
                                std::shared_ptr<std::atomic<bool>> running) {
  CaptureResult result = receive_late_capture_result(receiver);
  if (guard) {
    guard->discard_requested.exchange(true);
    discard_uncommitted_capture(guard);
  }
  // Cleared last, so whoever watches the flag sees the capture as running until its files have
  // been dealt with.
  if (running) running->exchange(false);
}

void FinishActionCell::run() {
  std::lock_guard lock(mutex);
  // The exchange empties the cell before the action runs, so a second caller finds nothing. That
  // caller also waits on the mutex until the first is done. The action must not call run on the
  // same cell, since std::mutex cannot be locked twice by one thread.
  std::optional<FinishAction> taken = std::exchange(action, std::nullopt);
  if (taken && *taken) (*taken)();
}

void wait_aux_capture_end(CaptureResultReceiver receiver, AuxCaptureEnd context) {
  CaptureResult result = receive_late_capture_result(receiver);
  if (context.guard) {
    context.guard->discard_requested.exchange(true);
    discard_uncommitted_capture(context.guard);
  }
  // Runs before the exit attempt because the finish action is what clears the owner's busy flag.
  if (context.finish) context.finish->run();
  complete_deferred_exit(context.app, *context.ctx);
}

void wait_stale_capture_end(CaptureResultReceiver receiver, StaleCaptureEnd context) {
  CaptureResult result = receive_late_capture_result(receiver);
  dictation::settle_pending_capture(*context.ctx, context.recording_id, std::move(result));
  // stop_captures_for_exit leaves the row alone while this flag is set, relying on the start to
  // settle it, so the flag may fall only after settle_pending_capture has returned.
  context.ctx->dictation().set_capture_starting(false);
  if (context.app) complete_deferred_exit(*context.app, *context.ctx);
}

void handle_late_capture_failure(session::AppContext& ctx, const RecordingId& recording_id, CaptureResult result) {
  if (result) {
    persist_interrupted_capture_result(ctx, recording_id, *result);
    return;
  }
  log::warn(session::log_target, "late capture failed during shutdown",
            {{"error", error_kind_message(result.error())}, {"recording_id", recording_id}});
  auto persisted = persist_recording_failure(ctx, recording_id, AppError(ErrorKind::Interrupted));
  if (!persisted) {
    log::error(session::log_target, "persist interrupted recording after late shutdown capture failure",
               {{"error", error_kind_message(persisted.error())}, {"recording_id", recording_id}});
  }
}

void settle_pending_capture(session::AppContext& ctx, const RecordingId& recording_id, CaptureResult result) {
  if (ctx.exit().exit_in_progress()) {
    // The lambda limits the history lock to the lookup; it is free again before the row is
    // persisted below.
    Result<std::optional<history::HistoryRecording>> found = [&] {
      auto history = ctx.history().lock();
      return history::find_recording(*history, recording_id);
    }();
    // A failed lookup, a missing row or one that has left processing, such as a recording already
    // settled, falls through to the stale handling, so a finished row is not overwritten as
    // interrupted.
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
      // clear_active_recording expects this lock. It is taken after the history write, and
      // released on return, before wait_stale_capture_end calls complete_deferred_exit, whose
      // caller must not hold it.
      std::lock_guard flags(ctx.exit().exit_flags_lock());
      clear_active_recording(ctx, recording_id);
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
