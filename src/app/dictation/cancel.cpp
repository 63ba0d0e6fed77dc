/*
 * Cancels a dictation at whatever stage it has reached and clears what it would leave behind.
 * cancel_session takes the exit flags lock, then the operation lock, advances the session
 * generation, stops pipeline and retries, and branches on the session state. A live capture is
 * ended on a separate thread, while the other branches finish within the call. That thread, or the
 * late callback once the stop limit has passed, ends in finish_cancelled_capture, which discards
 * the recording, lowers the capture_stopping flag and lets a deferred exit continue.
 */
#include "app/dictation/cancel.h"

#include <mutex>
#include <utility>

#include "app/capture/deferred_exit.h"
#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "app/session/recording_row.h"
#include "app/session/slots.h"
#include "audio/cue/cue_player.h"
#include "history/history_store.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::dictation {
namespace {

// Does nothing without a target, which lets the cancel paths call it more than once:
// cancel_capture reaches it through sanitize_recording and again near its end.
void release_insertion_target(session::AppContext& ctx) {
  std::optional<session::InsertionTarget> target = ctx.dictation().take_insertion_target();
  if (target) session::clear_insert_target_mark(target->window, target->marker);
}

// Dropping the last sender is what a pipeline that no longer listens for the cancel observes.
void release_pipeline_signal(session::AppContext& ctx) { ctx.dictation().drop_pipeline_cancel(); }

void request_capture_discard(session::AppContext& ctx) {
  ctx.dictation().with_capture_stop([](const std::shared_ptr<capture::CaptureDiscardGuard>& stop) {
    stop->discard_requested.exchange(true);
    capture::discard_uncommitted_capture(stop);
  });
}

// The row loses its audio paths and transcript before the capture has ended, so nothing of a cancelled dictation
// survives a crash in between.
void sanitize_recording(session::AppContext& ctx, const RecordingId& id) {
  // A failure here is logged and does not stop the rest: the capture discard, the target mark and
  // the pipeline signal are still dealt with.
  Result<bool> marked = mark_dictation_cancelled(ctx, id);
  if (!marked) {
    log::error(session::log_target, "sanitize pending cancelled recording before native capture completes",
               {{"error", error_kind_message(marked.error())}, {"recording_id", id}});
  }
  request_capture_discard(ctx);
  release_insertion_target(ctx);
  release_pipeline_signal(ctx);
}

void drop_cancelled_dictation(session::AppContext& ctx) {
  std::optional<RecordingId> id = ctx.dictation().take_active_recording_id();
  // No recording id counts as cleaned. If discarding an existing recording fails, the capture
  // discard is not requested, but the guard, the target and the pipeline signal are still
  // released.
  const bool cleaned = id ? capture::discard_cancelled_recording(ctx, *id) : true;
  if (cleaned) request_capture_discard(ctx);
  // Comes after the discard request, which works on the capture stop that the dictation still
  // holds at that point.
  std::shared_ptr<capture::CaptureDiscardGuard> guard = ctx.dictation().take_capture_stop();
  guard.reset();
  release_insertion_target(ctx);
  release_pipeline_signal(ctx);
}

void discard_active_recording(session::AppContext& ctx) {
  std::optional<RecordingId> id = ctx.dictation().active_recording_id();
  if (!id) return;
  // The recording is discarded first and the active id cleared second, with the same id passed to
  // both, so the id stays on record while the discard runs.
  capture::discard_cancelled_recording(ctx, *id);
  capture::clear_active_recording(ctx, *id);
}

void play_stop_cue(session::AppContext& ctx) {
  auto settings = ctx.settings().lock();
  if (settings->notifications) audio::spawn_cue(settings->cue_preset, audio::CueSound::stop);
}

// Reads the generation at the time of the call. cancel_session has already advanced it, so the
// hide request carries the new number, not that of the cancelled dictation.
void hide_for_current_generation(const platform::AppHandle& app, session::AppContext& ctx) {
  session::request_overlay_hide(app, ctx.dictation().session_generation());
}

// The history change is announced first and in every case. If the session then refuses the
// Cancelled event, nothing is published, no cue plays and the overlay is left as it is.
void finish_cancel(const platform::AppHandle& app, session::AppContext& ctx) {
  session::emit_history_changed(app);
  if (!session::apply_session_event(ctx, session::event::Cancelled{})) return;
  session::publish_session_state(ctx, app);
  play_stop_cue(ctx);
  hide_for_current_generation(app, ctx);
}

// Decides whether a guarded request still refers to what is on screen. It must match the overlay's
// epoch and generation and also the dictation's generation: with the overlay at 7 and the
// dictation already at 8, a request for 7 is dropped, as is one for an overlay no longer visible.
bool snapshot_is_current(session::AppContext& ctx, const cancel_request::Guarded& request) {
  const session::OverlayCounters overlay = ctx.overlay().overlay();
  const std::uint64_t generation = ctx.dictation().session_generation();
  if (request.epoch != overlay.epoch || request.generation != overlay.generation || request.generation != generation ||
      !overlay.visible) {
    return false;
  }
  const session::SessionState current = read_session_state(ctx);
  // Only stages with work under way qualify. Completed and Failed are not listed, so a guarded
  // request does not dismiss a result on display; an unguarded one can.
  return std::holds_alternative<session::state::StartingRecording>(current) ||
         std::holds_alternative<session::state::Recording>(current) ||
         std::holds_alternative<session::state::StoppingRecording>(current) ||
         std::holds_alternative<session::state::Saving>(current) ||
         std::holds_alternative<session::state::ProcessingAudio>(current) ||
         std::holds_alternative<session::state::Transcribing>(current) ||
         std::holds_alternative<session::state::RetryWaiting>(current);
}

// No controller thread: the capture is released instead (which stops it and leaves a joiner that removes its
// files once it ended) and the recording is discarded here, so nothing is left pending for the exit.
void abandon_cancelled_capture(session::AppContext& ctx, std::shared_ptr<capture::CaptureHandle> handle,
                               const std::optional<RecordingId>& id, const std::string& error) {
  log::error(session::log_target, "could not start cancelled capture stop", {{"error", error}});
  // The flag goes up before the handle is released, because the release is what stops the capture
  // and the guard should already say discard by then.
  if (handle && handle->guard) handle->guard->discard_requested.exchange(true);
  handle.reset();
  if (id) {
    capture::discard_cancelled_recording(ctx, *id);
    capture::clear_active_recording(ctx, *id);
  }
  // cancel_capture raised this flag before trying the thread. With no thread to reach
  // finish_cancelled_capture, it has to be lowered here, or the capture would count as stopping
  // for good.
  ctx.dictation().exchange_capture_stopping(false);
}

void cancel_capture(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& shared) {
  session::AppContext& ctx = *shared;
  // If the session refuses the event, the function leaves before it takes the handle or releases
  // anything.
  if (!session::apply_session_event(ctx, session::event::Cancelled{})) return;
  std::shared_ptr<capture::CaptureHandle> handle = ctx.dictation().dictation_capture().take();
  const std::optional<RecordingId> id = ctx.dictation().active_recording_id();
  // Without a handle and with no start under way no capture exists: the dictation is simply dropped. With a start
  // under way, the start outcome finds start_cancelled and ends the capture itself.
  const bool capture_exists = handle || ctx.dictation().capture_starting();
  if (handle) {
    // Raised before the thread starts. The thread lowers it when it is done, and a quick one could
    // do so before a later raise, which would then leave the flag set.
    ctx.dictation().exchange_capture_stopping(true);
  } else if (!capture_exists) {
    drop_cancelled_dictation(ctx);
  }
  if (capture_exists) {
    if (id) {
      sanitize_recording(ctx, *id);
    } else {
      release_insertion_target(ctx);
      release_pipeline_signal(ctx);
    }
  }
  if (handle) {
    // The shared pointer in the context keeps the application context alive for the detached
    // thread, which can outlast this call.
    CancelledCapture context{app, id, shared};
    // The lambda copies the handle instead of moving it, so that abandon_cancelled_capture still
    // has one to work with when the thread cannot be started.
    auto started = platform::spawn(platform::ThreadOptions{}, [context = std::move(context), handle]() mutable {
      stop_cancelled_capture(std::move(context), std::move(handle));
    });
    if (started) {
      started->detach();
    } else {
      abandon_cancelled_capture(ctx, std::move(handle), id, started.error().text);
    }
  }
  ctx.dictation().exchange_start_cancelled(true);
  release_insertion_target(ctx);
  session::emit_history_changed(app);
  session::publish_session_state(ctx, app);
  play_stop_cue(ctx);
  hide_for_current_generation(app, ctx);
}

// While the capture is still stopping, the recording is only sanitized and its files are left to
// whoever ends the capture. Once it has stopped, nobody else will clean up, so the recording and
// the remaining dictation state are dropped at once.
void cancel_stopping(const platform::AppHandle& app, session::AppContext& ctx) {
  if (ctx.dictation().capture_stopping()) {
    ctx.dictation().with_active_recording_id([&](const std::optional<RecordingId>& active) {
      if (active) {
        sanitize_recording(ctx, *active);
      } else {
        release_insertion_target(ctx);
        release_pipeline_signal(ctx);
      }
    });
  } else {
    discard_active_recording(ctx);
    drop_cancelled_dictation(ctx);
  }
  finish_cancel(app, ctx);
}

// Nothing runs any more; a failure or a result still on display goes away with the cancel instead of waiting for
// the next dictation.
void cancel_resting(const platform::AppHandle& app, session::AppContext& ctx, const session::SessionState& current) {
  if (std::holds_alternative<session::state::Completed>(current) ||
      std::holds_alternative<session::state::Failed>(current)) {
    if (session::apply_session_event(ctx, session::event::Cancelled{})) {
      session::publish_session_state(ctx, app);
      hide_for_current_generation(app, ctx);
      return;
    }
  }
  // Also reached when the session refused the event above. A delivery still running has an overlay
  // to hide, but there is no state change to publish and no cue to play.
  if (ctx.dictation().delivery_running()) hide_for_current_generation(app, ctx);
}

}  // namespace

void cancel_session(const platform::AppHandle& app, CancelRequest request) {
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  // Held for the whole cancel and taken before the operation lock; code that needs both must keep
  // this order to avoid a deadlock. finish_cancelled_capture takes it on the capture thread, so
  // its clearing of the active recording waits until this call has returned.
  std::lock_guard flags(ctx.exit().exit_flags_lock());
  if (const auto* guarded = std::get_if<cancel_request::Guarded>(&request)) {
    // A stale request leaves here, before the generation moves or anything is cancelled.
    if (!snapshot_is_current(ctx, *guarded)) return;
  }
  std::lock_guard operation(ctx.operation_lock());
  // These three steps run whatever the state is, even at rest, and come before the state is read.
  // Work that compares generations can then tell that it has been overtaken.
  ctx.dictation().advance_session_generation();
  ctx.dictation().cancel_pipeline();
  ctx.recordings().cancel_all_history_retries();
  const session::SessionState current = session::read_session_state(ctx);
  // In these states there is no capture to stop, so the recording can be discarded directly.
  if (std::holds_alternative<session::state::Saving>(current) ||
      std::holds_alternative<session::state::ProcessingAudio>(current) ||
      std::holds_alternative<session::state::Transcribing>(current) ||
      std::holds_alternative<session::state::RetryWaiting>(current)) {
    discard_active_recording(ctx);
    finish_cancel(app, ctx);
  } else if (std::holds_alternative<session::state::StartingRecording>(current) ||
             std::holds_alternative<session::state::Recording>(current)) {
    cancel_capture(app, shared);
  } else if (std::holds_alternative<session::state::StoppingRecording>(current)) {
    cancel_stopping(app, ctx);
  } else {
    cancel_resting(app, ctx, current);
  }
}

void stop_cancelled_capture(CancelledCapture context, std::shared_ptr<capture::CaptureHandle> handle) {
  // A second copy, because the late callback and the in-time path below each move the context they
  // use.
  CancelledCapture late = context;
  capture::CaptureStop stopped =
      capture::stop_capture_with_limit(std::move(handle), capture::capture_stop_limit,
                                       [late = std::move(late)](capture::CaptureResultReceiver receiver) mutable {
                                         wait_cancelled_capture_end(std::move(receiver), std::move(late));
                                       });
  // The callback will call finish_cancelled_capture later, so returning here keeps the cleanup
  // from running twice. The error is read unchecked: a detached stop must come with a failed
  // result.
  if (stopped.detached) {
    log::warn(session::log_target, "cancelled capture remains detached; its callback owns final cleanup",
              {{"error", error_kind_message(stopped.result.error())}});
    return;
  }
  dictation::finish_cancelled_capture(*context.ctx, context.app, std::move(context.recording_id),
                                      std::move(stopped.result));
}

// Called from both the in-time and the late path. A failed stop is only logged, so the recording,
// the flag and the deferred exit are settled either way.
void finish_cancelled_capture(session::AppContext& ctx, const std::optional<platform::AppHandle>& app,
                              std::optional<RecordingId> recording_id, capture::CaptureResult result) {
  if (result) {
    session::remove_capture_temp_file(result->path);
  } else {
    log::warn(session::log_target, "cancelled capture did not stop cleanly",
              {{"error", error_kind_message(result.error())}});
  }
  if (recording_id) {
    capture::discard_cancelled_recording(ctx, *recording_id);
    // Guards only the clearing of the active recording. The discard runs before it, and the lock
    // is gone again at the end of this block, so complete_deferred_exit is called without it.
    std::lock_guard flags(ctx.exit().exit_flags_lock());
    capture::clear_active_recording(ctx, *recording_id);
  }
  // Lowered after the recording is gone and before the deferred exit is tried, so the exit does
  // not find a capture still marked as stopping.
  ctx.dictation().exchange_capture_stopping(false);
  if (app) capture::complete_deferred_exit(*app, ctx);
}

void wait_cancelled_capture_end(capture::CaptureResultReceiver receiver, CancelledCapture context) {
  // Waits with no limit of its own: the stop limit has already passed, and the cleanup needs the
  // capture to have really ended.
  auto received = receiver.recv();
  // A joiner that vanished without sending is settled like the in-time stop settles it, so the flag is cleared
  // and the exit is not held back until it is forced.
  capture::CaptureResult result =
      std::holds_alternative<platform::RecvError>(received)
          ? capture::CaptureResult(std::unexpected(capture::capture_failed("capture result worker disconnected")))
          : capture::capture_join_result(std::move(std::get<capture::CaptureJoin>(received)));
  dictation::finish_cancelled_capture(*context.ctx, context.app, std::move(context.recording_id), std::move(result));
}

}  // namespace murmia::dictation
