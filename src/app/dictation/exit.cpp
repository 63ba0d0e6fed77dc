/*
 * Carries an exit or restart from the first request to the main thread. begin_app_exit stores the
 * request and starts a worker, which runs stop_captures_for_exit and then polls
 * complete_deferred_exit. Threads that finish a capture or a history retry call the same function,
 * so whoever finds the clean-up done first can dispatch. The ordinary and the forced path meet in
 * claim_dispatch, and its winner goes on to perform_exit_request. Locks nest as exit_flags_lock,
 * then operation_lock, then the single slots.
 */
#include "app/dictation/exit.h"

#include <memory>
#include <mutex>
#include <string>

#include "app/dictation/aux_capture_stop.h"
#include "app/dictation/capture_handover.h"
#include "app/dictation/capture_stop_workers.h"
#include "app/dictation/dictation_control.h"
#include "app/dictation/filter_sample.h"
#include "app/dictation/history_retry.h"
#include "app/dictation/input_meter.h"
#include "app/history/cancelled_cleanup.h"
#include "app/session/dictation_stream.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "history/history_store.h"
#include "journal/event.h"
#include "journal/runtime_journal.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::session {
namespace {

// Posts perform_exit_request to the main thread, or runs it here when the main thread cannot be reached.
void dispatch_exit(const platform::AppHandle& app, const std::shared_ptr<AppContext>& ctx, std::string_view failure) {
  // The lambda owns copies of the handle and the shared pointer, so the context is still alive
  // when the main thread gets to it, even if the posting thread has ended by then.
  auto posted = app.run_on_main_thread([app, ctx] { perform_exit_request(app, *ctx); });
  if (posted) return;
  log::error(log_target, failure, {{"error", posted.error()}});
  perform_exit_request(app, *ctx);
}

bool claim_dispatch(AppContext& ctx) { return ctx.exit().claim_exit_dispatch(); }

}  // namespace

void begin_app_exit(const platform::AppHandle& app, std::uint32_t kind, std::int32_t code) {
  auto ctx = app.state<AppContext>();
  // A request that arrives while one is kept is dropped here, so a restart asked for after an exit
  // does not change the outcome.
  if (!ctx->exit().keep_first_exit_request(ExitRequest{kind, code})) return;
  auto started = platform::spawn(platform::ThreadOptions{.name = std::string("session-shutdown")},
                                 [app] { request_exit_after_capture_cleanup(app); });
  if (started) {
    started->detach();
    return;
  }
  // If the request stayed, the check at the top would turn later ones away although no worker is
  // left to carry it out.
  ctx->exit().withdraw_exit_request();
  journal::journal_record(journal::events::ShutdownWorkerUnavailable{});
}

bool complete_deferred_exit(const platform::AppHandle& app, AppContext& ctx) {
  // stop_captures_for_exit holds this lock while it takes the captures, so a worker that finishes
  // early gets false here instead of judging a half-done pass. Giving up is harmless because the
  // shutdown thread asks again after exit_cleanup_poll.
  std::unique_lock flags(ctx.exit().exit_flags_lock(), std::try_to_lock);
  if (!flags.owns_lock()) return false;
  if (ctx.exit().exit_dispatched()) return true;
  if (!ctx.exit().exit_in_progress() || !ctx.exit().exit_cleanup_requested()) return false;
  if (capture_cleanup_pending(ctx)) return false;
  // The forced exit sets the flag without this lock; when it got there first, it has dispatched already.
  if (!claim_dispatch(ctx)) return true;
  // Released first because dispatch_exit runs the exit on this very thread when posting fails.
  flags.unlock();
  journal::journal_record(journal::events::ShutdownCleanupReady{});
  dispatch_exit(app, app.state<AppContext>(),
                "could not dispatch app exit after capture cleanup; requesting exit directly");
  return true;
}

void clear_active_recording(AppContext& ctx, const RecordingId& recording_id) {
  {
    // The slot's guard ends with this block. The same slot is locked again below to be emptied, so
    // keeping the guard would lock it twice on one thread.
    auto active = ctx.dictation().active_recording_id().lock();
    if (!*active || **active != recording_id) return;
  }
  *ctx.dictation().active_recording_id().lock() = std::nullopt;
  drop_dictation_stream(ctx, recording_id);
  // Moving a shared_ptr leaves the slot null, and the slot's lock ends with the statement, so the
  // reference is dropped outside it. An optional stays engaged after a move, which is why the
  // target and the signal below use std::exchange with nullopt.
  std::shared_ptr<CaptureDiscardGuard> guard = std::move(*ctx.dictation().capture_stop().lock());
  guard.reset();
  std::optional<InsertionTarget> target = std::exchange(*ctx.dictation().insertion_target().lock(), std::nullopt);
  if (target) clear_insert_target_mark(target->window, target->marker);
  std::optional<platform::CancelOwner> signal = std::exchange(*ctx.dictation().pipeline_cancel().lock(), std::nullopt);
  signal.reset();
}

bool discard_cancelled_recording(AppContext& ctx, const RecordingId& recording_id) {
  const auto audio_dir = ctx.audio_dir();
  bool cleaned = false;
  bool tombstone = false;
  {
    auto history = ctx.history().lock();
    cleaned = cleanup_cancelled_recording(*history, audio_dir, recording_id);
    auto found = history::find_recording(*history, recording_id);
    // A failed lookup or a missing row counts as no tombstone; the retry then depends on the
    // clean-up result alone.
    tombstone = found && found->has_value() && (*found)->last_error_code == "Cancelled";
  }
  // Both conditions matter separately: with cleaned true and a row still marked Cancelled, the
  // retry thread starts and the caller still gets true.
  if (tombstone || !cleaned) spawn_cancelled_cleanup_retry(ctx, recording_id);
  return cleaned;
}

void perform_exit_request(const platform::AppHandle& app, AppContext& ctx) {
  const ExitRequest request = ctx.exit().exit_request();
  switch (request.kind) {
    case ExitRequest::exit:
      (void)app.request_exit(request.code);
      return;
    case ExitRequest::restart:
      (void)app.request_restart();
      return;
    default:
      journal::journal_record(journal::events::ShutdownWorkerUnavailable{});
      return;
  }
}

void stop_captures_for_exit(const platform::AppHandle& app, AppContext& ctx) {
  if (ctx.exit().exit_forced()) return;
  const std::shared_ptr<AppContext> shared = app.state<AppContext>();
  std::unique_lock flags(ctx.exit().exit_flags_lock());
  // Asked before begin_exit, because afterwards a first pass could not be told from a repeated
  // one.
  if (!ctx.exit().exit_in_progress()) journal::journal_record(journal::events::ShutdownStarted{});
  ctx.exit().begin_exit();
  // Work begun under the previous number now fails is_current_generation, so its late results can
  // be recognised as stale.
  ctx.dictation().advance_session_generation();
  ctx.dictation().set_start_cancelled(true);
  {
    std::unique_lock operation(ctx.operation_lock());
    // A filter sample or meter start still in flight becomes stale.
    ctx.aux().advance_filter_sample_generation();
    ctx.aux().advance_meter_generation();
    {
      auto cancel = ctx.dictation().pipeline_cancel().lock();
      if (*cancel) cancel->value().cancel();
    }
    cancel_all_history_retries(ctx);
    const std::optional<RecordingId> recording_id = *ctx.dictation().active_recording_id().lock();
    {
      // The dictation capture may still hold the microphone; its recording is kept as interrupted either way.
      auto slot = ctx.dictation().dictation_capture().lock();
      // The slot stays locked through both branches, so no capture can be put in between finding
      // it empty and settling the row.
      if (std::shared_ptr<CaptureHandle> handle = std::move(*slot)) {
        start_shutdown_capture_stop(app, shared, std::move(handle), recording_id);
      } else if (!ctx.dictation().capture_starting() && recording_id) {
        // Stopping already, transcribing or waiting to retry: nothing holds the audio any more, so the row is
        // settled now. A start still under way settles its own recording when it completes.
        if (auto persisted = persist_recording_failure(ctx, *recording_id, AppError(ErrorKind::Interrupted));
            !persisted) {
          // A failed write is logged and the pass goes on, so a history error does not keep the
          // remaining captures from being stopped.
          log::error(log_target, "persist interrupted recording",
                     {{"error", error_kind_message(persisted.error())}, {"recording_id", *recording_id}});
        }
      }
    }
    stop_filter_sample_for_exit(app, shared);
    stop_compare_capture_for_exit(app, shared);
    stop_input_meter_for_exit(app, shared);
  }
  *ctx.dictation().active_recording_id().lock() = std::nullopt;
  drop_dictation_stream(ctx);
  {
    std::shared_ptr<CaptureDiscardGuard> output = std::move(*ctx.dictation().capture_stop().lock());
    output.reset();
  }
  if (std::optional<InsertionTarget> target = std::exchange(*ctx.dictation().insertion_target().lock(), std::nullopt)) {
    clear_insert_target_mark(target->window, target->marker);
  }
  (void)apply_session_event(ctx, event::Shutdown{});
  // From here complete_deferred_exit can take the lock, so the exit may already be dispatched
  // while the overlay is being hidden and the state published.
  flags.unlock();
  request_overlay_hide(app, ctx.dictation().session_generation());
  publish_session_state(ctx, app);
  if (!ctx.exit().exit_forced() && capture_cleanup_pending(ctx)) {
    journal::journal_record(journal::events::ShutdownCleanupDeferred{});
  }
}

void stop_compare_capture_for_exit(const platform::AppHandle& app, const std::shared_ptr<AppContext>& ctx) {
  {
    auto cancel = ctx->comparison().compare_cancel().lock();
    if (*cancel) cancel->value().cancel();
  }
  // Emptying the slot makes this call the one owner of the handle; with no clip capture running
  // there is nothing to wait for and no flag to hold.
  std::shared_ptr<CaptureHandle> handle = std::move(*ctx->comparison().compare_capture().lock());
  if (!handle) return;
  // The nonce ties the hold to this clip: when the worker finishes late, its clear leaves the flag
  // alone if the comparison carries another nonce by then.
  const std::uint64_t nonce = ctx->comparison().hold_compare_recording();
  run_aux_capture_stop_worker(app, ctx, std::move(handle), [app, ctx, nonce] {
    clear_compare_recording_if_owner(*ctx, nonce);
    publish_compare_state_hook(app);
  });
}

void request_exit_after_capture_cleanup(const platform::AppHandle& app) {
  auto ctx = app.state<AppContext>();
  stop_captures_for_exit(app, *ctx);
  auto& clock = platform::sys_clock();
  // The limit counts from the end of the first pass, so time spent in stop_captures_for_exit is
  // not part of the 30 s. Pauses of 100 ms leave room for roughly 300 tries.
  const platform::Instant start = clock.now();
  for (;;) {
    if (complete_deferred_exit(app, *ctx)) return;
    const platform::Instant now = clock.now();
    // A reading at or before the start counts as zero, so elapsed cannot turn negative.
    const platform::Duration elapsed = now > start ? now - start : platform::Duration::zero();
    if (elapsed >= forced_exit_limit) {
      // The ordinary check has just had its last try. This path does not take exit_flags_lock, so
      // a thread that keeps it cannot hold up the forced exit. A lost claim means another thread
      // is already dispatching.
      if (!claim_dispatch(*ctx)) return;
      ctx->exit().mark_exit_forced();
      journal::journal_record(journal::events::ForcedShutdownRequested{});
      dispatch_exit(app, ctx,
                    "could not dispatch forced app exit after capture cleanup timeout; requesting exit directly");
      return;
    }
    clock.sleep_for(exit_cleanup_poll);
  }
}

}  // namespace murmia::session
