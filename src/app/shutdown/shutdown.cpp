/*
 * Carries an exit request from its first arrival to the dispatched exit. The kept request starts a
 * thread that runs one capture stop and then polls until the clean-up is complete or the time
 * limit forces the exit. The stop takes captures out of the shared context and passes them to
 * workers, so the polling thread watches context state and never waits on a capture directly. The
 * exit flags lock is taken before the operation lock, and both are released before the overlay is
 * hidden and the state published.
 */
#include "app/shutdown/shutdown.h"

#include <memory>
#include <mutex>
#include <string>

#include "app/aux_captures/filter_sample.h"
#include "app/aux_captures/input_meter.h"
#include "app/capture/aux_capture_stop.h"
#include "app/capture/capture_handover.h"
#include "app/capture/deferred_exit.h"
#include "app/dictation/capture_stop_workers.h"
#include "app/dictation/dictation_control.h"
#include "app/retry/history_retry.h"
#include "app/session/app_context.h"
#include "app/session/dictation_stream.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "journal/event.h"
#include "journal/runtime_journal.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::shutdown {

void begin_app_exit(const platform::AppHandle& app, std::uint32_t kind, std::int32_t code) {
  auto ctx = app.state<session::AppContext>();
  // A second request while one is kept ends here, so only one shutdown thread runs for a kept
  // request.
  if (!ctx->exit().keep_first_exit_request(session::ExitRequest{kind, code})) return;
  auto started = platform::spawn(platform::ThreadOptions{.name = std::string("session-shutdown")},
                                 [app] { request_exit_after_capture_cleanup(app); });
  if (started) {
    started->detach();
    return;
  }
  // With no thread to act on it, a request left in place would make the check above turn away
  // every later one.
  ctx->exit().withdraw_exit_request();
  journal::journal_record(journal::events::ShutdownWorkerUnavailable{});
}

void stop_captures_for_exit(const platform::AppHandle& app, session::AppContext& ctx) {
  if (ctx.exit().exit_forced()) return;
  // The stop workers outlive this call, so they get shared ownership of the context and not the
  // plain reference.
  const std::shared_ptr<session::AppContext> shared = app.state<session::AppContext>();
  std::unique_lock flags(ctx.exit().exit_flags_lock());
  // The flag has to be read before begin_exit sets it; the other way round the start would never
  // be journalled.
  if (!ctx.exit().exit_in_progress()) journal::journal_record(journal::events::ShutdownStarted{});
  ctx.exit().begin_exit();
  ctx.dictation().advance_session_generation();
  ctx.dictation().set_start_cancelled(true);
  {
    std::unique_lock operation(ctx.operation_lock());
    // A filter sample or meter start still in flight becomes stale.
    ctx.aux().advance_filter_sample_generation();
    ctx.aux().advance_meter_generation();
    ctx.dictation().cancel_pipeline();
    retry::cancel_all_history_retries(ctx);
    // Read before the id is cleared further down, since both the stop worker and the interrupted
    // row need it.
    const std::optional<RecordingId> recording_id = ctx.dictation().active_recording_id();
    // The dictation capture may still hold the microphone; its recording is kept as interrupted either way.
    ctx.dictation().dictation_capture().take_with([&](std::shared_ptr<capture::CaptureHandle> handle) {
      if (handle) {
        dictation::start_shutdown_capture_stop(app, shared, std::move(handle), recording_id);
      } else if (!ctx.dictation().capture_starting() && recording_id) {
        // Stopping already, transcribing or waiting to retry: nothing holds the audio any more, so the row is
        // settled now. A start still under way settles its own recording when it completes.
        if (auto persisted = session::persist_recording_failure(ctx, *recording_id, AppError(ErrorKind::Interrupted));
            !persisted) {
          log::error(session::log_target, "persist interrupted recording",
                     {{"error", error_kind_message(persisted.error())}, {"recording_id", *recording_id}});
        }
      }
    });
    aux_captures::stop_filter_sample_for_exit(app, shared);
    stop_compare_capture_for_exit(app, shared);
    aux_captures::stop_input_meter_for_exit(app, shared);
  }
  // Cleared only after the captures were taken, because the block above still decides by this id.
  ctx.dictation().set_active_recording_id(std::nullopt);
  session::drop_dictation_stream(ctx);
  {
    std::shared_ptr<capture::CaptureDiscardGuard> output = ctx.dictation().take_capture_stop();
    output.reset();
  }
  if (std::optional<session::InsertionTarget> target = ctx.dictation().take_insertion_target()) {
    session::clear_insert_target_mark(target->window, target->marker);
  }
  (void)session::apply_session_event(ctx, session::event::Shutdown{});
  // Released here so that hiding the overlay and publishing run without the exit flags held.
  flags.unlock();
  session::request_overlay_hide(app, ctx.dictation().session_generation());
  session::publish_session_state(ctx, app);
  if (!ctx.exit().exit_forced() && session::capture_cleanup_pending(ctx)) {
    journal::journal_record(journal::events::ShutdownCleanupDeferred{});
  }
}

void stop_compare_capture_for_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx) {
  // Cancelled before the handle is looked at, so a comparison with no clip capture left to stop is
  // cancelled too.
  ctx->comparison().cancel_compare_run();
  std::shared_ptr<capture::CaptureHandle> handle = ctx->comparison().compare_capture().take();
  if (!handle) return;
  // The nonce marks this hold on the recording flag. The worker's callback clears the flag only
  // while that nonce still owns it, so a late finish cannot clear a hold taken by another clip.
  const std::uint64_t nonce = ctx->comparison().hold_compare_recording();
  capture::run_aux_capture_stop_worker(app, ctx, std::move(handle), [app, ctx, nonce] {
    capture::clear_compare_recording_if_owner(*ctx, nonce);
    capture::publish_compare_state_hook(app);
  });
}

void request_exit_after_capture_cleanup(const platform::AppHandle& app) {
  auto ctx = app.state<session::AppContext>();
  stop_captures_for_exit(app, *ctx);
  auto& clock = platform::sys_clock();
  const platform::Instant start = clock.now();
  for (;;) {
    if (capture::complete_deferred_exit(app, *ctx)) return;
    const platform::Instant now = clock.now();
    // A clock reading at or before the start counts as zero elapsed time, so the difference never
    // turns negative.
    const platform::Duration elapsed = now > start ? now - start : platform::Duration::zero();
    if (elapsed >= capture::forced_exit_limit) {
      // The maintenance tick also calls complete_deferred_exit, so the exit may be dispatched
      // between the check above and this line. Only the caller that wins the claim goes on, and
      // the exit is marked forced after that. The limit is tested once per poll: at 29.95 s the
      // loop sleeps another 100 ms and forces the exit at about 30.05 s.
      if (!ctx->exit().claim_exit_dispatch()) return;
      ctx->exit().mark_exit_forced();
      journal::journal_record(journal::events::ForcedShutdownRequested{});
      capture::dispatch_exit(
          app, ctx, "could not dispatch forced app exit after capture cleanup timeout; requesting exit directly");
      return;
    }
    clock.sleep_for(capture::exit_cleanup_poll);
  }
}

}  // namespace murmia::shutdown
