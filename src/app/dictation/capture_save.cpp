/*
 * Carries the result of a stopped capture to the main loop and settles it there.
 * on_capture_stopped splits success from failure, and finish_capture_save either moves the current
 * session on to the pipeline or hands an outdated outcome to the settle functions. The generation
 * that travels with the result decides which: it is compared under exit_flags_lock, the lock a new
 * start needs to advance it. The stale paths let go of that lock first, because they take it again
 * for the final clearing. The waiters at the end block on a receiver until a late capture has
 * ended.
 */
#include "app/dictation/capture_save.h"

#include <mutex>
#include <variant>

#include "app/capture/deferred_exit.h"
#include "app/dictation/pipeline.h"
#include "app/session/app_context.h"
#include "app/session/dictation_stream.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "app/session/recording_row.h"
#include "app/session/slots.h"
#include "audio/wav_file.h"
#include "history/history_store.h"
#include "platform/log.h"

namespace murmia::dictation {
namespace {

using ExitFlags = std::unique_lock<platform::RankedMutex>;

// Guards the hooks below: the setter replaces them while finish_capture_save may be copying them.
std::mutex save_hooks_mutex;
// Allocated once and not freed, so the hooks still exist while static objects are destroyed at
// exit. Callers hold save_hooks_mutex.
processing::ProcessingHooks& pipeline_hooks() {
  static auto* hooks = new processing::ProcessingHooks;
  return *hooks;
}

void log_with_id(std::string_view message, const AppError& error, const RecordingId& recording_id) {
  log::error(session::log_target, message, {{"error", error_kind_message(error)}, {"recording_id", recording_id}});
}

// Stores the failure on the row, forgets the recording and ends the session in Failed; with `notify` also the
// notification and the dismissal. Called with exit_flags_lock held.
void fail_running_capture(const platform::AppHandle& app, session::AppContext& ctx, const RecordingId& recording_id,
                          const AppError& error, std::uint64_t generation, std::string_view persist_message,
                          bool notify) {
  // A row that cannot be written is logged and nothing more: the session must still leave its
  // running state below.
  if (auto persisted = session::persist_recording_failure(ctx, recording_id, error); !persisted) {
    log_with_id(persist_message, persisted.error(), recording_id);
  }
  capture::clear_active_recording(ctx, recording_id);
  session::emit_history_changed(app);
  (void)session::apply_session_event(ctx, session::event::SaveFailed{session::clone_app_error(error)});
  session::publish_session_state(ctx, app);
  if (notify) {
    session::show_error_toast(app, error.kind());
    session::schedule_auto_dismiss(app, generation);
  }
}

// The history lock lasts for this one query and the row comes back by value, so its status may
// have changed by the time the caller acts on it.
Result<std::optional<history::HistoryRecording>> lookup(session::AppContext& ctx, const RecordingId& id) {
  auto h = ctx.history().lock();
  return history::find_recording(*h, id);
}

// Takes exit_flags_lock itself. The settle functions call it last, so their history and file work
// runs outside the lock.
void clear_under_exit_flags(session::AppContext& ctx, const RecordingId& id) {
  ExitFlags exit_flags(ctx.exit().exit_flags_lock());
  capture::clear_active_recording(ctx, id);
}

// After a failed lookup nobody knows what the row says, so the callers leave row and files alone
// and go straight to clearing the active id.
void warn_lookup(const AppError& error, const RecordingId& id) {
  log::warn(session::log_target, "preserve stale capture after history lookup failure",
            {{"error", error_kind_message(error)}, {"recording_id", std::string(id)}});
}

// A row still processing has no outcome yet, and one with the code "Cancelled" was given up. A row
// stored as failed with another code is neither, and is kept.
bool discardable(const history::HistoryRecording& row) {
  return row.status == history::RecordingStatus::processing || row.last_error_code == "Cancelled";
}

}  // namespace

void set_pipeline_hooks(processing::ProcessingHooks hooks) {
  std::lock_guard lock(save_hooks_mutex);
  pipeline_hooks() = std::move(hooks);
}

// The record sits in a shared_ptr so that the task stays copyable whatever the result holds. The
// task moves the record out, so it is good for one run.
void post_capture_stop_result(const platform::AppHandle& app, capture::CaptureResult result, std::uint64_t generation,
                              std::optional<RecordingId> recording_id) {
  auto record = std::make_shared<CaptureStopResult>(
      CaptureStopResult{app, std::move(result), std::move(recording_id), generation});
  (void)app.main_loop().post([record] { on_capture_stopped(std::move(*record)); });
}

// Both branches meet at the same end: an unused stream is dropped, capture_stopping is cleared and
// only then is the deferred exit tried, so an exit that waited for this capture finds the flag
// already down.
void on_capture_stopped(CaptureStopResult record) {
  const platform::AppHandle& app = record.app;
  auto ctx = app.state<session::AppContext>();
  log::debug(session::log_target, "capture stop result received", {{"ok", record.result.has_value()}});
  if (record.result) {
    finish_capture_save(app, std::move(*record.result), record.generation, record.recording_id);
  } else {
    const AppError& error = record.result.error();
    ExitFlags exit_flags(ctx->exit().exit_flags_lock());
    // start_dictation advances the generation under the same lock, so the answer holds until the
    // lock is released and the failure cannot land on a newer session.
    if (capture::is_current_generation(*ctx, record.generation)) {
      if (record.recording_id) {
        if (auto persisted = session::persist_recording_failure(*ctx, *record.recording_id, error); !persisted) {
          log_with_id("persist capture-stop failure", persisted.error(), *record.recording_id);
        }
        capture::clear_active_recording(*ctx, *record.recording_id);
        session::emit_history_changed(app);
      }
      (void)session::apply_session_event(*ctx, session::event::SaveFailed{session::clone_app_error(error)});
      session::publish_session_state(*ctx, app);
      session::show_error_toast(app, error.kind());
      session::schedule_auto_dismiss(app, record.generation);
      exit_flags.unlock();
    } else {
      // settle_stale_capture ends by taking exit_flags_lock, so it has to be free here.
      exit_flags.unlock();
      if (record.recording_id) dictation::settle_stale_capture(*ctx, *record.recording_id);
    }
  }
  // A stream the pipeline did not take has no use any more.
  if (record.recording_id) session::drop_dictation_stream(*ctx, *record.recording_id);
  ctx->dictation().exchange_capture_stopping(false);
  capture::complete_deferred_exit(app, *ctx);
}

// Two Saved events frame the commit of the row: the first one is published before the write, the
// second is sent only when the row is stored and the capture itself had no error. The early
// returns all leave the common end of on_capture_stopped to run.
void finish_capture_save(const platform::AppHandle& app, audio::CaptureOutcome outcome, std::uint64_t generation,
                         std::optional<RecordingId> recording_id) {
  auto ctx_ptr = app.state<session::AppContext>();
  session::AppContext& ctx = *ctx_ptr;
  ExitFlags exit_flags(ctx.exit().exit_flags_lock());
  // An outcome of generation 4 that arrives while the session is at 5 is settled on its own row
  // and leaves the running session alone.
  if (!capture::is_current_generation(ctx, generation)) {
    exit_flags.unlock();
    dictation::settle_stale_capture_output(ctx, recording_id, outcome);
    return;
  }
  const session::SessionState state = session::read_session_state(ctx);
  const std::optional<RecordingId> active = ctx.dictation().active_recording_id();

  const bool stopping = std::holds_alternative<session::state::StoppingRecording>(state) ||
                        std::holds_alternative<session::state::Saving>(state);
  if (!stopping || !active) {
    if (recording_id) {
      // The error of the audio check wins over the out-of-session one; either way the row is
      // stored as failed.
      auto audio = processing::require_capture_audio(std::move(outcome.samples), outcome.path);
      const AppError error = audio ? storage_failed("capture completed outside an active session") : audio.error();
      fail_running_capture(app, ctx, *recording_id, error, generation, "persist out-of-session capture failure", true);
    } else {
      // Without an id there is no row to carry the failure, which leaves only the temporary file
      // to deal with.
      session::remove_capture_temp_file(outcome.path);
    }
    return;
  }
  // From here on the session's active id names the row; the id passed in serves only the branches
  // above.
  const RecordingId& id = *active;

  if (auto saved = session::apply_session_event(ctx, session::event::Saved{}); !saved) {
    const AppError& error = saved.error();
    if (auto persisted = session::persist_recording_failure(ctx, id, error); !persisted) {
      log_with_id("persist invalid save transition", persisted.error(), id);
    }
    capture::clear_active_recording(ctx, id);
    session::emit_history_changed(app);
    // A session that refused Saved may refuse SaveFailed as well. That is logged, and the state it
    // is in gets published as it stands.
    if (!session::apply_session_event(ctx, session::event::SaveFailed{session::clone_app_error(error)})) {
      log::warn(session::log_target, "publish invalid capture-save transition failure",
                {{"error", error_kind_message(error)}, {"recording_id", id}});
    }
    session::publish_session_state(ctx, app);
    return;
  }
  session::publish_session_state(ctx, app);

  // Three results are told apart: an error means the row could not be stored, a value holding an
  // AppError means the row is stored but the capture failed, and an empty value means there is
  // audio to process.
  auto written = session::commit_saved_capture(ctx, id, outcome);
  if (!written) {
    fail_running_capture(app, ctx, id, written.error(), generation, "persist capture-save failure", true);
    return;
  }
  const std::optional<AppError> capture_error = std::move(*written);
  log::debug(session::log_target, "capture row committed");
  // A stream error wins: with both flags set the overlay shows no limit.
  ctx.overlay().set_limit_reached(!outcome.stream_error && outcome.limit_reached);
  session::emit_history_changed(app);
  // The row has just been committed, so unlike fail_running_capture this branch persists nothing
  // and only ends the session.
  if (capture_error) {
    capture::clear_active_recording(ctx, id);
    (void)session::apply_session_event(ctx, session::event::SaveFailed{session::clone_app_error(*capture_error)});
    session::publish_session_state(ctx, app);
    session::show_error_toast(app, ErrorKind::AudioCaptureFailed);
    session::schedule_auto_dismiss(app, generation);
    return;
  }
  (void)session::apply_session_event(ctx, session::event::Saved{});
  session::publish_session_state(ctx, app);
  // Reaching the limit does not spoil the recording: the pipeline below still runs on what was
  // captured.
  if (outcome.limit_reached) {
    // The recording stopped by itself and its end is missing: the user hears of it now, and the press they meant
    // as the stop starts no new recording.
    ctx.dictation().set_limit_stop(generation, platform::sys_clock().now());
    session::show_error_toast(app, ErrorKind::RecordingTruncated);
  }
  processing::ProcessingHooks hooks;
  {
    // Copied under the mutex, which is free again before the pipeline starts.
    std::lock_guard lock(save_hooks_mutex);
    hooks = pipeline_hooks();
  }
  // Taking the stream here hands it to the pipeline, so the drop at the end of on_capture_stopped
  // is left for the paths that returned earlier.
  spawn_dictation_pipeline(PipelineStart{app, id, outcome.path, std::move(outcome.samples), generation, hooks,
                                         session::take_dictation_stream(ctx, id)});
}

// A missing row leaves files without an owner, which are removed; a processing or cancelled row is
// discarded; a row with another outcome stays. The id is cleared in each case, a failed lookup
// included.
void settle_stale_capture(session::AppContext& ctx, const RecordingId& recording_id) {
  auto found = lookup(ctx, recording_id);
  if (!found) {
    warn_lookup(found.error(), recording_id);
  } else if (!*found) {
    session::remove_recording_audio_files(ctx.audio_dir(), recording_id);
  } else if (discardable(**found)) {
    capture::discard_cancelled_recording(ctx, recording_id);
  }
  clear_under_exit_flags(ctx, recording_id);
}

void settle_stale_capture_output(session::AppContext& ctx, std::optional<RecordingId> recording_id,
                                 const audio::CaptureOutcome& outcome) {
  if (!recording_id) {
    session::remove_capture_temp_file(outcome.path);
    return;
  }
  const RecordingId& id = *recording_id;
  auto found = lookup(ctx, id);
  if (!found) {
    warn_lookup(found.error(), id);
    clear_under_exit_flags(ctx, id);
    return;
  }
  // An interrupted row without a duration was stored before its audio was known and takes the late
  // result. With duration_ms 0 that happens here; with 4200 the row goes on to the checks below.
  if (*found && (*found)->status == history::RecordingStatus::interrupted && (*found)->duration_ms <= 0) {
    persist_interrupted_capture_result(ctx, id, outcome);
    clear_under_exit_flags(ctx, id);
    return;
  }
  // Looked up again because the history lock was free in between, and the row may have been
  // deleted or cancelled since.
  auto again = lookup(ctx, id);
  if (!again) {
    warn_lookup(again.error(), id);
  } else if (!*again) {
    // No row owns the output any more, so both the file this outcome points at and the recording's
    // files in the audio folder go.
    session::remove_capture_temp_file(outcome.path);
    session::remove_recording_audio_files(ctx.audio_dir(), id);
  } else if (discardable(**again)) {
    capture::discard_cancelled_recording(ctx, id);
  }
  clear_under_exit_flags(ctx, id);
}

// Blocks without a limit until the joiner sends or the channel closes. Either way a result is
// posted, which is what lets on_capture_stopped clear capture_stopping.
void wait_capture_stop_result(capture::CaptureResultReceiver receiver, platform::AppHandle app,
                              std::optional<RecordingId> recording_id, std::uint64_t generation) {
  // A joiner gone without sending is settled as the failure the in-time stop reports for it.
  auto received = receiver.recv();
  capture::CaptureResult result =
      std::holds_alternative<platform::RecvError>(received)
          ? capture::CaptureResult(std::unexpected(capture::capture_failed("capture result worker disconnected")))
          : capture::capture_join_result(std::move(std::get<capture::CaptureJoin>(received)));
  post_capture_stop_result(app, std::move(result), generation, std::move(recording_id));
}

void wait_aux_capture_end(capture::CaptureResultReceiver receiver, AuxCaptureJoin join) {
  // A closed channel still ends the capture here, or its owner's flags would hold every later exit back.
  (void)receiver.recv();
  if (join.guard) {
    join.guard->discard_requested.exchange(true);
    capture::discard_uncommitted_capture(join.guard);
  }
  if (join.callback) {
    std::lock_guard lock(join.callback->mutex);
    // The exchange empties the slot under its mutex, so a later pass finds null and does not run
    // the callback again. It runs with the mutex held and must not lock the slot itself.
    if (auto callback = std::exchange(join.callback->callback, nullptr)) callback();
  }
  if (join.ctx) capture::complete_deferred_exit(join.app, *join.ctx);
}

}  // namespace murmia::dictation
