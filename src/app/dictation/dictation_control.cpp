/*
 * Drives a dictation from the key press to the stopped capture. toggle_dictation_session picks
 * start or stop from the session state. A start sets up the session under exit_flags_lock and
 * operation_lock, taken in that order, and leaves opening the device to a worker whose result
 * comes back to finish_capture_start. A stop takes the capture out of its slot, and another worker
 * posts the result to the saving code. The generation made at each start travels with these jobs,
 * so a late result is recognised and settled without touching a newer session. capture_starting
 * and capture_stopping stay set while such work is under way.
 */
#include "app/dictation/dictation_control.h"

#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/aux_captures/input_meter.h"
#include "app/capture/capture_handover.h"
#include "app/capture/deferred_exit.h"
#include "app/capture/late_capture.h"
#include "app/delivery/insertion_target.h"
#include "app/dictation/capture_save.h"
#include "app/dictation/capture_stop_workers.h"
#include "app/dictation/late_dictation_capture.h"
#include "app/session/app_context.h"
#include "app/session/dictation_settings.h"
#include "app/session/dictation_stream.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "app/session/recording_row.h"
#include "app/session/settings_update.h"
#include "app/session/slots.h"
#include "audio/cue/cue_player.h"
#include "core/uuid.h"
#include "history/history_store.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/webview_window.h"
#include "settings/settings_file.h"
#include "transcription/model_discovery.h"
#include "transcription/retry_policy.h"

namespace murmia::dictation {
namespace {

// Guards installed_hooks. Users call the copy current_hooks returns, so no hook runs with this
// mutex held.
std::mutex hooks_mutex;
DictationShellHooks installed_hooks;

DictationShellHooks current_hooks() {
  std::lock_guard lock(hooks_mutex);
  return installed_hooks;
}

// Stays at the largest value where a plain addition would wrap to 0: 7 becomes 8,
// 18446744073709551615 stays.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::string error_text(const AppError& error) { return error_kind_message(error); }

template <class... Kinds>
bool holds_any(const session::SessionState& state) {
  return (std::holds_alternative<Kinds>(state) || ...);
}

// Without a target the field is left out of the log line instead of showing a zero handle.
std::optional<std::string> window_field(const std::optional<session::InsertionTarget>& target) {
  if (!target) return std::nullopt;
  return fmt::to_string(target->root);
}

// Detached, unnamed; the caller decides what a thread that cannot start means.
template <class F>
std::expected<void, platform::IoError> spawn_detached(F body) {
  auto started = platform::spawn(platform::ThreadOptions{}, std::move(body));
  if (!started) return std::unexpected(started.error());
  started->detach();
  return {};
}

// A capture taken away from the filter sample or the comparison: given up on a thread of its own. When no thread
// can be had, releasing the handle still stops it and a joiner removes its files once it has ended.
void stop_taken_capture(std::shared_ptr<capture::CaptureHandle> handle) {
  std::shared_ptr<capture::CaptureDiscardGuard> guard = handle->guard;
  auto started = spawn_detached([handle]() mutable { run_capture_stop_worker(std::move(handle)); });
  if (started) return;
  log::error(session::log_target, "could not start capture stop worker", {{"error", started.error().text}});
  // Set before this function returns and drops its own handle, so the output is already marked as
  // given up when that release stops the capture.
  if (guard) guard->discard_requested.exchange(true);
}

// An empty slot counts as not ended; a held handle with no thread, or with a finished one, counts
// as ended. The handle is only looked at in its slot, so stop_dictation can still take it.
bool capture_has_ended(session::AppContext& ctx) {
  return ctx.dictation().dictation_capture().read(
      [](const auto& held) { return held && (!held->thread || held->thread->is_finished()); });
}

void post_to_main(const platform::AppHandle& app, platform::MainLoop::Task task) {
  // A loop that has ended takes nothing any more; the task and what it holds go with it.
  (void)app.run_on_main_thread(std::move(task));
}

// The failure of a start after StartRequested was applied and before the capture start was reserved: the row
// failed to be written, or no recording id could be made.
Result<void> fail_started_session(const platform::AppHandle& app, session::AppContext& ctx, std::uint64_t generation,
                                  std::unique_lock<platform::RankedMutex>& flags,
                                  std::unique_lock<platform::RankedMutex>& operation, AppError error) {
  (void)session::apply_session_event(ctx, session::event::CaptureFailed{session::clone_app_error(error)});
  // From here the parts start_dictation has already set up are undone: the armed cancel, the
  // insertion target with the mark on its window, the active id and the stream.
  ctx.dictation().drop_pipeline_cancel();
  if (std::optional<session::InsertionTarget> target = ctx.dictation().take_insertion_target()) {
    session::clear_insert_target_mark(target->window, target->marker);
  }
  ctx.dictation().set_active_recording_id(std::nullopt);
  session::drop_dictation_stream(ctx);
  // Released in the reverse of the order they were taken; the notices below run without either
  // lock.
  operation.unlock();
  flags.unlock();
  session::request_overlay_hide(app, ctx.dictation().session_generation());
  // Behind the hide on the main thread, so the dismissal reads the epoch the hide left; read before it, the hide
  // would make the dismissal stale and the failed state would stay on screen.
  post_to_main(app, [app, generation] { session::schedule_auto_dismiss(app, generation); });
  session::publish_session_state(ctx, app);
  session::show_error_toast(app, error.kind());
  return std::unexpected(std::move(error));
}

// Three ways are tried in order: a native HUD that already shows the session ends the matter, then
// the installed window hook, then the window labelled "overlay". The snapshot is published only
// once the hook has succeeded or the window was found, so a failed hook publishes nothing.
void present_overlay(const platform::AppHandle& app, session::AppContext& ctx, const DictationShellHooks& hooks) {
  if (hooks.native_hud_shows_session && hooks.native_hud_shows_session(app)) return;
  if (hooks.present_overlay_window) {
    if (auto presented = hooks.present_overlay_window(app); !presented) {
      log::error(session::log_target, "overlay window failed", {{"error", presented.error()}});
      return;
    }
    session::publish_overlay_snapshot(ctx, app);
    return;
  }
  if (auto window = platform::get_webview_window(app, "overlay")) {
    (void)window->show();
    session::publish_overlay_snapshot(ctx, app);
  }
}

// The fallback of a missing microphone: the setting follows the default input the capture opened, unless the
// user changed it meanwhile. Callers hold the two session locks.
void rewrite_missing_microphone(const platform::AppHandle& app, session::AppContext& ctx,
                                const std::string& device_name) {
  // Held across read, change, save and assignment, so no other update made under this lock falls
  // in between. The file is written first: when that fails, the settings in memory stay as they
  // were.
  std::unique_lock update(ctx.settings_update_lock());
  settings::AppSettings next = ctx.settings().get();
  // If the capture was asked for "Desk mic" and the user has picked "Headset" since, the names
  // differ and the new choice stays.
  if (next.input_device != device_name || next.input_device == "default") return;
  next.input_device = "default";
  next.write_seq = saturating_increment(next.write_seq);
  if (!settings::save_settings_file(next, ctx.settings_path)) return;
  *ctx.settings().lock() = next;
  update.unlock();
  session::emit_settings_changed(app, next);
  session::show_error_toast(app, ErrorKind::MicrophoneUnavailable);
}

// A best effort: another provider or a client that cannot be made ends it silently, and the
// dictation does not depend on it.
void start_prewarm(session::AppContext& ctx) {
  const settings::AppSettings current = ctx.settings().get();
  if (current.transcription_provider != settings::TranscriptionProvider::openrouter) return;
  auto http = ctx.http_client().get(transcription::saturating_ms(current.retry.connect_timeout_ms));
  if (!http) return;
  transcription::spawn_openrouter_prewarm(transcription::ProviderClient{std::move(*http), ctx.provider_endpoints});
}

// A stale capture whose stop worker could not start: released (so it stops and a joiner removes what it wrote)
// and settled at once as a failed capture.
void settle_unstoppable_stale_capture(const platform::AppHandle& app, session::AppContext& ctx,
                                      std::shared_ptr<capture::CaptureHandle> handle, const RecordingId& recording_id,
                                      const std::string& why) {
  log::error(session::log_target, "could not start stale capture stop",
             {{"error", why}, {"recording_id", recording_id}});
  // The flag comes before the release, so what the capture wrote is marked as given up by the time
  // the handle lets it stop.
  if (handle->guard) handle->guard->discard_requested.exchange(true);
  handle.reset();
  dictation::settle_pending_capture(ctx, recording_id,
                                    std::unexpected(capture::capture_failed("capture stop worker unavailable")));
  // Settled first, flag next, exit last: the same order the stop worker would have followed.
  ctx.dictation().exchange_capture_starting(false);
  capture::complete_deferred_exit(app, ctx);
}

void start_stale_capture_stop(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                              std::shared_ptr<capture::CaptureHandle> handle, const RecordingId& recording_id) {
  // The context takes a copy of the handle. If the spawn fails, the original is still here to be
  // released and settled.
  StaleCaptureStop context{ctx, app, handle, recording_id};
  auto started =
      spawn_detached([context = std::move(context)]() mutable { run_stale_capture_stop_worker(std::move(context)); });
  if (!started) settle_unstoppable_stale_capture(app, *ctx, std::move(handle), recording_id, started.error().text);
}

// Entered with both locks held. After a successful CaptureReady they are still held on return;
// when the event is refused, the locks are released here before the capture is handed on.
void finish_ready_capture(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& shared,
                          CaptureStartResult& result, std::shared_ptr<capture::CaptureHandle> handle,
                          std::unique_lock<platform::RankedMutex>& flags,
                          std::unique_lock<platform::RankedMutex>& operation) {
  session::AppContext& ctx = *shared;
  ctx.dictation().set_capture_stop(handle->guard);
  // The setting is rewritten only if a device was asked for by name and the capture reports that
  // it opened another one instead.
  if (result.device_name && handle->fell_back && handle->fell_back->load()) {
    rewrite_missing_microphone(app, ctx, *result.device_name);
  }
  {
    // The capture is in its slot before CaptureReady is applied, because stop_dictation has no
    // effect on a recording session whose slot is empty.
    std::shared_ptr<capture::CaptureHandle> previous = ctx.dictation().dictation_capture().exchange(handle);
    previous.reset();
  }
  Result<session::SessionState> ready = session::apply_session_event(ctx, session::event::CaptureReady{});
  if (ready) {
    ctx.dictation().exchange_capture_starting(false);
    session::publish_session_state(ctx, app);
    start_prewarm(ctx);
    const std::uint64_t generation = result.generation;
    // The watcher gets the app and the generation but not the handle, so it keeps no hold on the
    // capture. If it cannot start, the recording goes on without it.
    auto watcher = spawn_detached([app, generation] { run_auto_stop_watcher(app, generation); });
    if (!watcher) {
      log::error(session::log_target, "could not start auto-stop watcher", {{"error", watcher.error().text}});
    }
    return;
  }
  // CaptureReady was refused, so the capture is taken back out and treated as a stale one. The
  // active id is read while the locks are held, since the steps after the unlock depend on it.
  std::shared_ptr<capture::CaptureHandle> taken = ctx.dictation().dictation_capture().take();
  const std::optional<RecordingId> active = ctx.dictation().active_recording_id();
  operation.unlock();
  flags.unlock();
  // The stale stop clears capture_starting once the capture is settled. Without a capture or an id
  // no such stop runs, so the flag is cleared and the exit tried right here.
  if (taken && active) {
    start_stale_capture_stop(app, shared, std::move(taken), *active);
  } else {
    ctx.dictation().exchange_capture_starting(false);
    capture::complete_deferred_exit(app, ctx);
    taken.reset();
  }
  if (active) {
    {
      // The locks were given up before the capture was handed over, so the clearing takes
      // exit_flags_lock anew and only for itself.
      std::lock_guard again(ctx.exit().exit_flags_lock());
      capture::clear_active_recording(ctx, *active);
    }
    session::emit_history_changed(app);
  }
  (void)apply_session_event(ctx, session::event::CaptureFailed{ready.error()});
  session::publish_session_state(ctx, app);
}

// Entered with both locks held and left with neither. The row, the session and the flags change
// under them; events, notices and the deferred exit follow after the release.
void finish_failed_start(const platform::AppHandle& app, session::AppContext& ctx, const CaptureStartResult& result,
                         const AppError& error, std::unique_lock<platform::RankedMutex>& flags,
                         std::unique_lock<platform::RankedMutex>& operation) {
  log::error(session::log_target, "capture start failed", {{"error", error_text(error)}});
  const std::optional<RecordingId> active = ctx.dictation().active_recording_id();
  if (active) {
    if (auto persisted = session::persist_recording_failure(ctx, *active, error); !persisted) {
      log::error(session::log_target, "persist capture-start failure",
                 {{"error", error_text(persisted.error())}, {"recording_id", *active}});
    }
    // Built from the id just as start_dictation builds it, so this is the file the capture was
    // told to write.
    session::remove_capture_temp_file(ctx.audio_dir() / fmt::format("{}.raw.wav", *active));
    capture::clear_active_recording(ctx, *active);
  }
  (void)session::apply_session_event(ctx, session::event::CaptureFailed{session::clone_app_error(error)});
  // A start that timed out may still come to an end later. While late_exit_pending is true,
  // finish_timed_out_capture is yet to run and clears capture_starting itself. If the start did
  // not time out, or that callback has already run, the flag is cleared here.
  if (!(result.timed_out && result.late_exit_pending && result.late_exit_pending->load())) {
    ctx.dictation().exchange_capture_starting(false);
  }
  operation.unlock();
  flags.unlock();
  if (active) session::emit_history_changed(app);
  session::publish_session_state(ctx, app);
  session::show_error_toast(app, error.kind());
  session::schedule_auto_dismiss(app, result.generation);
  capture::complete_deferred_exit(app, ctx);
}

// While the app is closing, a row still processing is stored as interrupted and so stays in the
// history. Outside an exit settle_stale_capture decides, and it discards a processing row.
void settle_stale_start_failure(const platform::AppHandle& app, session::AppContext& ctx,
                                const CaptureStartResult& result, const AppError& error) {
  bool stored_as_interrupted = false;
  if (ctx.exit().exit_in_progress()) {
    // The history lock lives only inside the lambda and is free again before the row is written.
    Result<std::optional<history::HistoryRecording>> found = [&] {
      auto history = ctx.history().lock();
      return history::find_recording(*history, result.recording_id);
    }();
    if (found && *found && (*found)->status == history::RecordingStatus::processing) {
      log::warn(session::log_target, "capture start failed while the app was closing",
                {{"error", error_text(error)}, {"recording_id", result.recording_id}});
      if (auto persisted =
              session::persist_recording_failure(ctx, result.recording_id, AppError(ErrorKind::Interrupted));
          !persisted) {
        log::error(session::log_target, "persist interrupted capture start failure",
                   {{"error", error_text(persisted.error())}, {"recording_id", result.recording_id}});
      }
      std::lock_guard flags(ctx.exit().exit_flags_lock());
      capture::clear_active_recording(ctx, result.recording_id);
      // Set even when the write failed; otherwise the call below would look at the row again and
      // could discard it.
      stored_as_interrupted = true;
    }
  }
  if (!stored_as_interrupted) dictation::settle_stale_capture(ctx, result.recording_id);
  // As in finish_failed_start, a callback still to come keeps capture_starting set.
  if (!(result.timed_out && result.late_exit_pending && result.late_exit_pending->load())) {
    ctx.dictation().exchange_capture_starting(false);
  }
  capture::complete_deferred_exit(app, ctx);
}

}  // namespace

void install_dictation_shell_hooks(DictationShellHooks hooks) {
  // The comparison's hook is passed on first, because the struct is moved from below.
  capture::install_compare_state_hook(hooks.publish_compare_state);
  std::lock_guard lock(hooks_mutex);
  installed_hooks = std::move(hooks);
}

Result<void> toggle_dictation_session(const platform::AppHandle& app) {
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  const session::SessionState current = read_session_state(*shared);
  // The first press soon after a length-limit stop is the stop the user meant: it starts nothing, and the notice
  // of the cut comes again so that the user sees why. A press later than that is a new dictation.
  const auto limit_stop = shared->dictation().take_limit_stop();
  // The mark must belong to the current session, the press must fall within
  // limit_stop_press_window and no recording may be running. A mark of generation 7 is ignored
  // once the session is at 8, and generation 0 means no mark.
  if (limit_stop.generation != 0 && limit_stop.generation == shared->dictation().session_generation() &&
      platform::sys_clock().now() - limit_stop.at <= limit_stop_press_window &&
      !std::holds_alternative<session::state::Recording>(current)) {
    log::info(session::log_target, "press after a length-limit stop starts no recording",
              {{"generation", limit_stop.generation}});
    // The notice is repeated only when the session is at rest; while the cut recording is still
    // being worked on, the press is swallowed without one.
    if (holds_any<session::state::Idle, session::state::Completed, session::state::Failed>(current)) {
      session::show_error_toast(app, ErrorKind::RecordingTruncated);
    }
    return {};
  }
  if (holds_any<session::state::Idle, session::state::Completed, session::state::Failed>(current))
    return start_dictation(app);
  // In the states that remain, such as starting or stopping, a press has no effect and still
  // returns success.
  if (std::holds_alternative<session::state::Recording>(current)) return stop_dictation(app, false);
  return {};
}

// Everything up to the spawn of the worker happens under both locks. The two refusals at the top
// leave the session untouched. A failure after StartRequested goes through fail_started_session,
// and once capture_starting is set a failure goes through finish_capture_start, so the session
// does not stay in its starting state.
Result<void> start_dictation(const platform::AppHandle& app) {
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  const DictationShellHooks hooks = current_hooks();
  std::unique_lock flags(ctx.exit().exit_flags_lock());
  std::unique_lock operation(ctx.operation_lock());

  if (!ctx.settings().lock()->first_run_complete) return std::unexpected(AppError(ErrorKind::DisclosureRequired));
  // Checked under the same locks as the StartRequested below, so a second start cannot slip in
  // between.
  if (session::probe_session_activity(ctx) || ctx.recordings().transcriptions_running()) {
    return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  }

  // Must be cleared for the new start: finish_capture_start treats any result as stale while the
  // flag is set, and a flag left by an earlier cancel would make it give up this capture.
  ctx.dictation().exchange_start_cancelled(false);
  // From here on, results that carry an older number count as stale.
  const std::uint64_t generation = ctx.dictation().advance_session_generation();

  // A dictation takes over from a running filter sample or comparison. Each capture is taken out
  // of its slot and given up on a thread of its own, so the start does not wait for it to end.
  if (std::shared_ptr<capture::CaptureHandle> sample = ctx.aux().filter_sample_capture().take()) {
    ctx.aux().exchange_filter_sample_running(false);
    (void)session::emit_filter_sample(app, false);
    stop_taken_capture(std::move(sample));
  }
  if (std::shared_ptr<capture::CaptureHandle> compared = ctx.comparison().compare_capture().take()) {
    stop_taken_capture(std::move(compared));
  }
  ctx.comparison().stop_compare_recording();
  if (hooks.publish_compare_state) hooks.publish_compare_state(app);

  // Nobody listens yet: the pipeline takes its receiver when it starts.
  ctx.dictation().arm_pipeline_cancel();

  if (Result<session::SessionState> started = session::apply_session_event(ctx, session::event::StartRequested{});
      !started) {
    return std::unexpected(started.error());
  }

  // Taken before the overlay is shown further down, because showing a window can change which one
  // is in front.
  const std::optional<session::InsertionTarget> target =
      delivery::capture_insertion_target(own_window_handles(app), generation);
  ctx.dictation().set_insertion_target(target);

  // One copy serves the whole start, so the device, the row, the cue, the preset and the silence
  // handling agree even if the user changes a setting meanwhile.
  const settings::AppSettings settings = ctx.settings().get();
  auto uuid = new_uuid_v4();
  if (!uuid) {
    return fail_started_session(app, ctx, generation, flags, operation,
                                storage_failed(fmt::format("could not make a recording id: {}", uuid.error().text)));
  }
  const RecordingId recording_id(*uuid);
  const std::string raw_name = fmt::format("{}.raw.wav", recording_id);
  const std::filesystem::path capture_path = ctx.audio_dir() / raw_name;
  // A name is passed on only if the user chose a device; "default" becomes nullopt.
  // rewrite_missing_microphone is reached only with a name.
  const std::optional<std::string> device_name =
      settings.input_device == "default" ? std::nullopt : std::optional<std::string>(settings.input_device);

  // The row comes before the active id and the capture, so a failure from here on has a row to be
  // stored on.
  Result<void> inserted = session::insert_dictation_row(ctx, recording_id, raw_name, settings);
  if (!inserted) return fail_started_session(app, ctx, generation, flags, operation, inserted.error());

  ctx.dictation().set_active_recording_id(recording_id);
  const platform::Instant started_at = platform::sys_clock().now();
  ctx.overlay().start_overlay_timeline(started_at);
  ctx.overlay().show_overlay(generation);
  ctx.overlay().mark_window_created(platform::sys_clock().now());
  present_overlay(app, ctx, hooks);

  // If the thread cannot start, the dictation goes on without the focus return.
  if (auto focus = spawn_detached([app, generation] { run_start_focus_return(app, generation); }); !focus) {
    log::warn(session::log_target, "could not start focus return", {{"error", focus.error().text}});
  }
  session::publish_session_state(ctx, app);
  if (settings.notifications) audio::spawn_cue(settings.cue_preset, audio::CueSound::start);

  // Stays set until the start is settled: by the ready or failed path of finish_capture_start, by
  // the stop of a stale capture, or by finish_timed_out_capture.
  ctx.dictation().exchange_capture_starting(true);
  CaptureStartJob job{app, shared, capture_path, recording_id, device_name};
  job.preset = session::resolve_active_preset(settings);
  job.silence = settings.silence_compression;
  // A running meter capture travels with the job, so the worker can stop it before it opens the
  // dictation's own capture.
  job.meter_capture = aux_captures::take_meter_capture(ctx);
  job.generation = generation;
  // Given back by the worker, by finish_timed_out_capture when the start timed out, or below when
  // the worker cannot be spawned.
  ctx.aux().reserve_capture_start();
  session::emit_history_changed(app);

  // Copied before the job is moved into the cell, because the failure branch passes the flag on
  // after the cell is gone.
  std::shared_ptr<std::atomic<bool>> late_exit_pending = job.late_exit_pending;
  auto job_cell = std::make_shared<CaptureStartJob>(std::move(job));
  auto worker = spawn_detached([job_cell]() mutable { run_capture_start_worker(std::move(*job_cell)); });
  // Both have to be free before the branch below, since finish_capture_start takes them again on
  // this same thread.
  operation.unlock();
  flags.unlock();
  if (!worker) {
    // Settled as a start that failed at once: the reservation goes back and the session shows the failure
    // instead of waiting in startingRecording for an outcome that never comes. A taken meter capture is released
    // here, which stops it in the background; the meter is no longer in transition.
    const bool had_meter = job_cell->meter_capture != nullptr;
    job_cell.reset();
    if (had_meter) ctx.aux().set_meter_transition(false);
    session::release_capture_reservation(ctx);
    // timed_out is false here, so the failure path does not wait for a late callback and clears
    // capture_starting at once.
    finish_capture_start(CaptureStartResult{
        app,
        std::unexpected(capture::CaptureStartFailure{
            capture::capture_failed(fmt::format("could not start the capture start worker: {}", worker.error().text)),
            false}),
        generation, recording_id, device_name, false, late_exit_pending});
  }
  return {};
}

// The first step that fails fills the outcome and the later ones are skipped: stopping the meter,
// checking the generation, starting the capture. Whatever the outcome, it is posted to the main
// loop as one result.
void run_capture_start_worker(CaptureStartJob job) {
  session::AppContext& ctx = *job.ctx;
  std::optional<capture::CaptureStartOutcome> outcome;
  if (job.meter_capture) {
    if (auto stopped = aux_captures::stop_meter_capture(ctx, std::move(job.meter_capture)); !stopped) {
      outcome = std::unexpected(capture::CaptureStartFailure{stopped.error(), false});
    }
  }
  // Stopping the meter can take time, and the session may have moved on meanwhile. Such a start
  // ends as Cancelled without opening the device.
  if (!outcome && (job.generation == 0 || job.generation != ctx.dictation().session_generation())) {
    outcome = std::unexpected(capture::CaptureStartFailure{AppError(ErrorKind::Cancelled), false});
  }
  if (!outcome) {
    // The callback holds its own app, id, context and flag, as it may run after this worker and
    // its job are gone.
    capture::LateExitCallback late_exit = [app = job.app, id = job.recording_id, ctx = job.ctx,
                                           pending = job.late_exit_pending] {
      finish_timed_out_capture(app, id, ctx, pending);
    };
    // The audio work runs while the user speaks, with the preset and silence settings of the start; the pipeline
    // uses it only when its own snapshot selects the same. It is kept only while the dictation is still current.
    std::shared_ptr<audio::CaptureTap> tap;
    if (auto stream = session::StreamedDictation::start(job.recording_id, job.preset, job.silence, ctx.audio_dir())) {
      // start_dictation changes the generation and the active id under this lock, so the stream is
      // installed only for the dictation it was made for. Otherwise it ends with this scope, and
      // the capture starts with an empty tap.
      std::lock_guard flags(ctx.exit().exit_flags_lock());
      const std::optional<RecordingId> active = ctx.dictation().active_recording_id();
      if (job.generation == ctx.dictation().session_generation() && active == job.recording_id) {
        tap = stream->tap();
        session::install_dictation_stream(ctx, std::move(stream));
      }
    }
    outcome = capture::start_capture_thread(job.device_name, audio::CaptureOutput{job.output_path, false, tap},
                                            std::move(late_exit), job.body);
  }
  // A timed-out start keeps the reservation, because its capture may still be busy;
  // finish_timed_out_capture gives it back later. The other outcomes give it back at once.
  const bool timed_out = !outcome->has_value() && outcome->error().timed_out;
  if (!timed_out) session::release_capture_reservation(ctx);
  auto result = std::make_shared<CaptureStartResult>(CaptureStartResult{job.app, std::move(*outcome), job.generation,
                                                                        job.recording_id, job.device_name, timed_out,
                                                                        job.late_exit_pending});
  post_to_main(job.app, [result]() mutable { finish_capture_start(std::move(*result)); });
}

// Ends a start, either from the main loop or directly from start_dictation when the worker could
// not be spawned. Two questions decide the path: whether the result is still current, and whether
// it holds a capture or a failure.
void finish_capture_start(CaptureStartResult result) {
  const platform::AppHandle app = result.app;
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  std::unique_lock flags(ctx.exit().exit_flags_lock());
  std::unique_lock operation(ctx.operation_lock());
  // A result of generation 3 is current while the session is at 3 and no cancel has come. With the
  // session at 4, or with start_cancelled set, it is stale even if the capture opened well.
  const bool current = result.generation != 0 && result.generation == ctx.dictation().session_generation() &&
                       !ctx.dictation().start_cancelled();
  if (current) {
    if (result.outcome) {
      std::shared_ptr<capture::CaptureHandle> handle = std::move(*result.outcome);
      finish_ready_capture(app, shared, result, std::move(handle), flags, operation);
    } else {
      const AppError error = result.outcome.error().error;
      finish_failed_start(app, ctx, result, error, flags, operation);
    }
    return;
  }
  // The stale paths take the locks they need themselves, so both must be free before either is
  // called.
  operation.unlock();
  flags.unlock();
  if (result.outcome) {
    // The device did open, so the capture has to be stopped; capture_starting stays set until that
    // stop is settled.
    start_stale_capture_stop(app, shared, std::move(*result.outcome), result.recording_id);
    return;
  }
  settle_stale_start_failure(app, ctx, result, result.outcome.error().error);
}

void finish_timed_out_capture(const platform::AppHandle& app, const RecordingId& recording_id,
                              const std::shared_ptr<session::AppContext>& shared,
                              const std::shared_ptr<std::atomic<bool>>& late_exit_pending) {
  session::AppContext& ctx = *shared;
  {
    // One hold of the lock covers the row, the reservation and both flags. finish_failed_start
    // reads late_exit_pending under the same lock, so it sees either none of these changes or all
    // of them.
    std::lock_guard flags(ctx.exit().exit_flags_lock());
    Result<std::optional<history::HistoryRecording>> found = [&] {
      auto history = ctx.history().lock();
      return history::find_recording(*history, recording_id);
    }();
    // A failed lookup is treated like a missing row: neither branch below applies, and only the
    // flags and the reservation are undone.
    const std::optional<history::HistoryRecording> row = found ? *found : std::nullopt;
    const bool processing = row && row->status == history::RecordingStatus::processing;
    // The exit is asked about before the cancel flag. A processing row is therefore kept as
    // interrupted while the app closes, even though start_cancelled may be set as well.
    if (processing && ctx.exit().exit_in_progress()) {
      if (auto persisted = session::persist_recording_failure(ctx, recording_id, AppError(ErrorKind::Interrupted));
          !persisted) {
        log::error(session::log_target, "persist interrupted capture after timed-out start",
                   {{"error", error_text(persisted.error())}, {"recording_id", recording_id}});
      }
      capture::clear_active_recording(ctx, recording_id);
    } else if (ctx.dictation().start_cancelled() &&
               (processing || (row && row->last_error_code == std::optional<std::string>("Cancelled")))) {
      // The cancel flag is shared by every later cancel and by the exit; a failure the user already saw (the
      // row stored as failed) stays in the history.
      capture::discard_cancelled_recording(ctx, recording_id);
      capture::clear_active_recording(ctx, recording_id);
    }
    late_exit_pending->store(false);
    session::release_capture_reservation(ctx);
    ctx.dictation().exchange_capture_starting(false);
  }
  // Tried after the lock is released and capture_starting is down, so the exit no longer finds
  // this start pending.
  capture::complete_deferred_exit(app, ctx);
}

// A window that cannot be found is left out, so the list may be empty.
std::vector<platform::Hwnd> own_window_handles(const platform::AppHandle& app) {
  std::vector<platform::Hwnd> handles;
  for (const char* label : {"overlay", "main"}) {
    if (auto hwnd = delivery::webview_hwnd_by_label(app, label)) handles.push_back(*hwnd);
  }
  return handles;
}

// skip_target is set when the capture ended by itself: the target from the start is then kept, and
// the window in front at that moment is not looked at. A stop that finds nothing to stop returns
// success.
Result<void> stop_dictation(const platform::AppHandle& app, bool skip_target) {
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  log::debug(session::log_target, "dictation stop requested");
  const std::vector<platform::Hwnd> own = skip_target ? std::vector<platform::Hwnd>{} : own_window_handles(app);
  std::unique_lock flags(ctx.exit().exit_flags_lock());
  std::unique_lock operation(ctx.operation_lock());
  // Checked under both locks. Of two stops that arrive together, the second one finds another
  // state or an empty slot and returns without effect.
  if (!std::holds_alternative<session::state::Recording>(session::read_session_state(ctx))) return {};
  std::shared_ptr<capture::CaptureHandle> handle = ctx.dictation().dictation_capture().take();
  if (!handle) return {};
  if (Result<session::SessionState> stopping = session::apply_session_event(ctx, session::event::StopRequested{});
      !stopping) {
    // The capture is already out of its slot and nobody else could stop it, so a refused event has
    // to release it here.
    handle.reset();
    return std::unexpected(stopping.error());
  }
  // Stays set until on_capture_stopped has settled the result, be it timely or late.
  // notify_stop_timeout reads it to see whether the stop is still open.
  ctx.dictation().exchange_capture_stopping(true);
  if (!skip_target) {
    const std::uint64_t generation = ctx.dictation().session_generation();
    std::optional<session::InsertionTarget> found = delivery::capture_insertion_target(own, generation);
    // The slot knows the target from the start and is offered the window found now. It returns the
    // start's target along with the selected one, so the log line can show all three roots side by
    // side.
    const session::DictationSlot::TargetChoice choice =
        ctx.dictation().choose_insertion_target(found, session::clear_insert_target_mark);
    const std::optional<std::string> start_root = window_field(choice.at_start);
    const std::optional<std::string> stop_root = window_field(found);
    const std::optional<std::string> selected_root = window_field(choice.selected);
    std::vector<log::Field> fields{{"generation", generation}};
    if (start_root) fields.emplace_back("start_root", *start_root);
    if (stop_root) fields.emplace_back("stop_root", *stop_root);
    if (selected_root) fields.emplace_back("selected_root", *selected_root);
    log::write(log::Level::info, session::log_target, "insertion target selected at explicit stop", fields);
  }
  // Copied while the locks are held: after the release a cancel or a new start may change both,
  // and the worker must carry the values of this session.
  const std::uint64_t generation = ctx.dictation().session_generation();
  const std::optional<RecordingId> recording_id = ctx.dictation().active_recording_id();
  operation.unlock();
  flags.unlock();
  session::publish_session_state(ctx, app);
  {
    // Read anew, so notifications switched off during the recording silence the stop cue too.
    const settings::AppSettings settings = ctx.settings().get();
    if (settings.notifications) audio::spawn_cue(settings.cue_preset, audio::CueSound::stop);
  }
  auto job = std::make_shared<ExplicitStopJob>(ExplicitStopJob{app, recording_id, handle, generation});
  // Leaves the job as the holder of the capture. If this reference were kept, the reset in the
  // failure branch would not let the capture go.
  handle.reset();
  auto worker = spawn_detached([job]() mutable { run_explicit_stop_worker(std::move(*job)); });
  if (!worker) {
    // The stop ends as a failed capture through the same path, so the session does not wait in
    // stoppingRecording; releasing the handle stops the capture in the background and keeps its files.
    job->handle.reset();
    post_capture_stop_result(app,
                             std::unexpected(capture::capture_failed(
                                 fmt::format("could not start the capture stop: {}", worker.error().text))),
                             generation, recording_id);
  }
  return {};
}

// Looks at the session once per auto_stop_period. It ends when the generation has moved on, when
// the session is neither starting nor recording, or after it has posted the stop of a capture that
// ended by itself.
void run_auto_stop_watcher(platform::AppHandle app, std::uint64_t generation) {
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  // The capture's start warmed the connection up just before this watcher began.
  platform::Instant warmed = platform::sys_clock().now();
  for (;;) {
    platform::Clock& clock = platform::sys_clock();
    clock.sleep_for(auto_stop_period);
    // The generation is checked before the state, because a newer dictation may be recording too
    // and has a watcher of its own.
    if (generation == 0 || generation != ctx.dictation().session_generation()) return;
    const session::SessionState current = session::read_session_state(ctx);
    if (!holds_any<session::state::StartingRecording, session::state::Recording>(current)) return;
    // Counted from the last warm-up, so the next one goes out at the first look that finds
    // prewarm_renewal_period passed, and not while the capture is still starting.
    if (std::holds_alternative<session::state::Recording>(current) && clock.now() - warmed >= prewarm_renewal_period) {
      // The provider is read again, as at the start: a recording whose provider was changed to one without a
      // warm-up sends nothing more.
      warmed = clock.now();
      start_prewarm(ctx);
    }
    // A starting session is waited out even if its capture has already ended, since
    // apply_auto_stop stops only a recording one.
    if (!capture_has_ended(ctx) || std::holds_alternative<session::state::StartingRecording>(current)) continue;
    post_to_main(app, [app] { apply_auto_stop(app); });
    return;
  }
}

// Both conditions are checked again, because the user's own stop or a cancel may have come between
// the post and this run. In that case the slot is empty or the state has changed, and nothing
// happens.
void apply_auto_stop(const platform::AppHandle& app) {
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  const bool ended = capture_has_ended(*shared);
  if (ended && std::holds_alternative<session::state::Recording>(session::read_session_state(*shared))) {
    (void)stop_dictation(app, true);
  }
}

void run_explicit_stop_worker(ExplicitStopJob job) {
  // The waiter gets copies of the app and the id, because the originals are still needed below
  // when the stop ends in time.
  platform::AppHandle late_app = job.app;
  std::optional<RecordingId> late_id = job.recording_id;
  const std::uint64_t generation = job.generation;
  capture::CaptureStop stopped = capture::stop_capture_with_limit(
      std::move(job.handle), capture::capture_stop_limit,
      [late_app = std::move(late_app), late_id = std::move(late_id),
       generation](capture::CaptureResultReceiver receiver) mutable {
        wait_capture_stop_result(std::move(receiver), std::move(late_app), std::move(late_id), generation);
      });
  if (!stopped.detached) {
    post_capture_stop_result(job.app, std::move(stopped.result), generation, std::move(job.recording_id));
    return;
  }
  const AppError error = stopped.result.error();
  std::vector<log::Field> fields{{"error", error_text(error)}};
  if (job.recording_id) fields.emplace_back("recording_id", *job.recording_id);
  log::write(log::Level::warn, session::log_target,
             "capture stop timed out; keep the recording reservation until the native worker exits", fields);
  // This posts a notice and changes neither the row nor the session. The waiter holds the receiver
  // and posts the late result through the same path as a timely one.
  post_to_main(job.app, [app = job.app, error, generation] { notify_stop_timeout(app, error, generation); });
}

// By the time this runs, the late result may have been settled, which clears capture_stopping, or
// a new dictation may have begun, which changes the generation. In both cases the notice is
// dropped.
void notify_stop_timeout(const platform::AppHandle& app, const AppError& error, std::uint64_t generation) {
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  if (generation != 0 && generation == shared->dictation().session_generation() &&
      shared->dictation().capture_stopping()) {
    session::show_error_toast(app, error.kind());
  }
}

void run_stale_capture_stop_worker(StaleCaptureStop context) {
  // The exit's stop of a start still pending is this same stop: settled in time, else by the late waiter.
  run_session_shutdown_worker(PendingCaptureStop{std::move(context.app), std::move(context.ctx),
                                                 std::move(context.handle), std::move(context.recording_id)});
}

void run_start_focus_return(platform::AppHandle app, std::uint64_t generation) {
  platform::sys_clock().sleep_for(focus_return_delay);
  std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  session::AppContext& ctx = *shared;
  // The session and its target are read only after the delay, so a dictation that was replaced or
  // has moved past stopping in the meantime moves no focus.
  if (ctx.dictation().session_generation() != generation) return;
  if (!holds_any<session::state::StartingRecording, session::state::Recording, session::state::StoppingRecording>(
          session::read_session_state(ctx))) {
    return;
  }
  const std::optional<session::InsertionTarget> target = ctx.dictation().insertion_target();
  if (!target) return;
  const delivery::OwnWindows own = delivery::own_windows(app);
  const delivery::TargetSnapshot snapshot = inspect_insertion_target(own, target);
  // A closed or minimised target is left alone, as is one known to be blocked by its integrity
  // level. An unknown level counts as not blocked.
  if (!snapshot.target_alive || snapshot.target_iconic || snapshot.integrity_blocked.value_or(false)) return;
  // Nothing is done if the window in front is unknown or is already the target.
  if (!snapshot.foreground_root || *snapshot.foreground_root == target->root) return;
  // The focus moves only if the overlay or the main window is in front. A window of another
  // program that the user has switched to meanwhile keeps it.
  const bool own_in_front = (own.overlay && *snapshot.foreground_root == *own.overlay) ||
                            (own.main && *snapshot.foreground_root == *own.main);
  if (own_in_front) (void)delivery::restore_target_focus(target->root);
}

}  // namespace murmia::dictation
