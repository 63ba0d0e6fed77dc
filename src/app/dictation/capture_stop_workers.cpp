/*
 * Stops captures through stop_capture_with_limit and takes down the flags that hold an exit back.
 * What the late waiter needs is copied before the stop, because the handle is moved into it and
 * the result may arrive after the worker has returned. A detached stop leaves the flags to its
 * waiter; a stop that ended in time is settled on the worker, row first, flag next, deferred exit
 * last.
 */
#include "app/dictation/capture_stop_workers.h"

#include <utility>

#include "app/capture/deferred_exit.h"
#include "app/capture/late_capture.h"
#include "app/dictation/late_dictation_capture.h"
#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::dictation {
void persist_interrupted_at_shutdown(session::AppContext& ctx, const std::optional<RecordingId>& recording_id) {
  if (!recording_id) return;
  auto persisted = persist_recording_failure(ctx, *recording_id, AppError(ErrorKind::Interrupted));
  if (!persisted) {
    log::error(session::log_target, "persist interrupted recording during shutdown",
               {{"error", error_kind_message(persisted.error())}, {"recording_id", *recording_id}});
  }
}

void run_shutdown_capture_stop_worker(ShutdownCaptureStop context) {
  session::AppContext& ctx = *context.ctx;
  ShutdownCaptureEnd late{context.app, context.recording_id, context.ctx};
  capture::CaptureStop stopped =
      capture::stop_capture_with_limit(std::move(context.handle), context.limit,
                                       [late = std::move(late)](capture::CaptureResultReceiver receiver) mutable {
                                         wait_shutdown_capture_end(std::move(receiver), std::move(late));
                                       });
  if (stopped.detached) {
    // capture_stopping and the reserved id stay until the late result arrives.
    log::warn(session::log_target, "capture remains detached during shutdown; its late result will update history",
              {{"error", error_kind_message(stopped.result.error())}});
    // Stored now, so the row has an outcome even if the process ends before the late result
    // arrives.
    dictation::persist_interrupted_at_shutdown(ctx, context.recording_id);
  } else if (stopped.stop_failed) {
    log::warn(session::log_target, "capture did not finish cleanly during shutdown",
              {{"error", error_kind_message(stopped.result.error())}});
    dictation::persist_interrupted_at_shutdown(ctx, context.recording_id);
    // Released only after the row is stored, so the id stays reserved until its outcome is
    // written.
    if (context.recording_id) ctx.recordings().release_transcription(*context.recording_id);
    ctx.dictation().exchange_capture_stopping(false);
  } else {
    if (context.recording_id) {
      // The result goes on whether it holds audio or an error; the late handler settles the row
      // from either.
      dictation::handle_late_capture_failure(ctx, *context.recording_id, std::move(stopped.result));
      ctx.recordings().release_transcription(*context.recording_id);
    }
    ctx.dictation().exchange_capture_stopping(false);
  }
  // Tried on all three paths, the detached one included, where capture_stopping is still set.
  capture::complete_deferred_exit(context.app, ctx);
}

void run_session_shutdown_worker(PendingCaptureStop context) {
  session::AppContext& ctx = *context.ctx;
  StaleCaptureEnd late{context.app, context.recording_id, context.ctx};
  capture::CaptureStop stopped =
      capture::stop_capture_with_limit(std::move(context.handle), capture::capture_stop_limit,
                                       [late = std::move(late)](capture::CaptureResultReceiver receiver) mutable {
                                         wait_stale_capture_end(std::move(receiver), std::move(late));
                                       });
  if (stopped.detached) {
    log::warn(session::log_target, "stale capture remains detached; its callback owns final cleanup",
              {{"error", error_kind_message(stopped.result.error())}, {"recording_id", context.recording_id}});
    // Neither the row nor capture_starting is touched here: wait_stale_capture_end has its own
    // app, id and context and does both.
    return;
  }
  dictation::settle_pending_capture(ctx, context.recording_id, std::move(stopped.result));
  ctx.dictation().exchange_capture_starting(false);
  if (context.app) capture::complete_deferred_exit(*context.app, ctx);
}

void run_capture_stop_worker(std::shared_ptr<capture::CaptureHandle> handle) {
  // Kept before the handle is moved into the stop, as the guard is needed after it.
  std::shared_ptr<capture::CaptureDiscardGuard> guard = handle->guard;
  capture::CaptureStop stopped = capture::stop_capture_with_limit(std::move(handle), capture::capture_stop_limit,
                                                                  capture::drain_late_capture_result);
  (void)stopped;
  // Given up only after the wait; a capture that ended in time loses its files here, a late one once its joiner
  // has joined it.
  if (!guard) return;
  guard->discard_requested.exchange(true);
  capture::discard_uncommitted_capture(guard);
}

void start_shutdown_capture_stop(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                                 std::shared_ptr<capture::CaptureHandle> handle,
                                 std::optional<RecordingId> recording_id) {
  // The flag and the reservation come before the thread, since the worker may finish at once and
  // take them down; set afterwards, they would stay.
  ctx->dictation().exchange_capture_stopping(true);
  if (recording_id) ctx->recordings().claim_transcription(*recording_id);
  // The shared cell keeps the handle reachable when the spawn fails; captured directly, it would
  // be lost with the thread's body.
  auto cell = std::make_shared<ShutdownCaptureStop>(ShutdownCaptureStop{app, ctx, std::move(handle), recording_id});
  auto started =
      platform::spawn(platform::ThreadOptions{}, [cell] { run_shutdown_capture_stop_worker(std::move(*cell)); });
  if (started) {
    started->detach();
    return;
  }
  // Never stopped on this thread, which holds the exit's locks: the capture is told to stop (its files stay for
  // the recording) and counts as done; the forced exit covers one that still hangs.
  log::warn(session::log_target, "capture did not finish cleanly during shutdown",
            {{"error", error_kind_message(capture::capture_failed(started.error().text))}});
  // The stop flag goes up before the release, because after the reset this function can no longer
  // reach the capture.
  cell->handle->stop->store(true);
  cell->handle.reset();
  if (recording_id) {
    // The same end as the worker's failed stop: the row is stored, then the id released, then the
    // flag cleared.
    dictation::persist_interrupted_at_shutdown(*ctx, recording_id);
    ctx->recordings().release_transcription(*recording_id);
  }
  ctx->dictation().exchange_capture_stopping(false);
}

}  // namespace murmia::dictation
