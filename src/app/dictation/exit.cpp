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
  auto posted = app.run_on_main_thread([app, ctx] { perform_exit_request(app, *ctx); });
  if (posted) return;
  log::error(log_target, failure, {{"error", posted.error()}});
  perform_exit_request(app, *ctx);
}

bool claim_dispatch(AppContext& ctx) {
  bool expected = false;
  return ctx.exit_dispatched.compare_exchange_strong(expected, true);
}

}  // namespace

void begin_app_exit(const platform::AppHandle& app, std::uint32_t kind, std::int32_t code) {
  auto ctx = app.state<AppContext>();
  {
    auto request = ctx->exit_request.lock();
    if (request->kind != ExitRequest::none) return;
    request->kind = kind;
    request->code = code;
  }
  auto started = platform::spawn(platform::ThreadOptions{.name = std::string("session-shutdown")},
                                 [app] { request_exit_after_capture_cleanup(app); });
  if (started) {
    started->detach();
    return;
  }
  ctx->exit_request.lock()->kind = ExitRequest::none;
  journal::journal_record(journal::events::ShutdownWorkerUnavailable{});
}

bool complete_deferred_exit(const platform::AppHandle& app, AppContext& ctx) {
  std::unique_lock flags(ctx.exit_flags_lock, std::try_to_lock);
  if (!flags.owns_lock()) return false;
  if (ctx.exit_dispatched.load()) return true;
  if (!ctx.exit_in_progress.load() || !ctx.exit_cleanup_requested.load()) return false;
  if (capture_cleanup_pending(ctx)) return false;
  // The forced exit sets the flag without this lock; when it got there first, it has dispatched already.
  if (!claim_dispatch(ctx)) return true;
  flags.unlock();
  journal::journal_record(journal::events::ShutdownCleanupReady{});
  dispatch_exit(app, app.state<AppContext>(),
                "could not dispatch app exit after capture cleanup; requesting exit directly");
  return true;
}

void clear_active_recording(AppContext& ctx, std::string_view recording_id) {
  {
    auto active = ctx.active_recording_id.lock();
    if (!*active || **active != recording_id) return;
  }
  *ctx.active_recording_id.lock() = std::nullopt;
  drop_dictation_stream(ctx, recording_id);
  std::shared_ptr<CaptureDiscardGuard> guard = std::move(*ctx.capture_stop.lock());
  guard.reset();
  std::optional<InsertionTarget> target = std::exchange(*ctx.insertion_target.lock(), std::nullopt);
  if (target) clear_insert_target_mark(target->window, target->marker);
  std::optional<platform::CancelOwner> signal = std::exchange(*ctx.pipeline_cancel.lock(), std::nullopt);
  signal.reset();
}

bool discard_cancelled_recording(AppContext& ctx, std::string_view recording_id) {
  const auto audio_dir = ctx.audio_dir();
  bool cleaned = false;
  bool tombstone = false;
  {
    auto history = ctx.history.lock();
    cleaned = cleanup_cancelled_recording(*history, audio_dir, recording_id);
    auto found = history::find_recording(*history, recording_id);
    tombstone = found && found->has_value() && (*found)->last_error_code == "Cancelled";
  }
  if (tombstone || !cleaned) spawn_cancelled_cleanup_retry(ctx, recording_id);
  return cleaned;
}

void perform_exit_request(const platform::AppHandle& app, AppContext& ctx) {
  const ExitRequest request = ctx.exit_request.get();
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
  if (ctx.exit_forced.load()) return;
  const std::shared_ptr<AppContext> shared = app.state<AppContext>();
  std::unique_lock flags(ctx.exit_flags_lock);
  if (!ctx.exit_in_progress.load()) journal::journal_record(journal::events::ShutdownStarted{});
  ctx.exit_in_progress.store(true);
  ctx.exit_cleanup_requested.store(true);
  ctx.session_generation.fetch_add(1);
  ctx.start_cancelled.store(true);
  {
    std::unique_lock operation(ctx.operation_lock);
    // A filter sample or meter start still in flight becomes stale.
    ctx.filter_sample_generation.fetch_add(1);
    ctx.meter_generation.fetch_add(1);
    {
      auto cancel = ctx.pipeline_cancel.lock();
      if (*cancel) cancel->value().cancel();
    }
    cancel_all_history_retries(ctx);
    const std::optional<std::string> recording_id = *ctx.active_recording_id.lock();
    {
      // The dictation capture may still hold the microphone; its recording is kept as interrupted either way.
      auto slot = ctx.dictation_capture.lock();
      if (std::shared_ptr<CaptureHandle> handle = std::move(*slot)) {
        start_shutdown_capture_stop(app, shared, std::move(handle), recording_id);
      } else if (!ctx.capture_starting.load() && recording_id) {
        // Stopping already, transcribing or waiting to retry: nothing holds the audio any more, so the row is
        // settled now. A start still under way settles its own recording when it completes.
        if (auto persisted = persist_recording_failure(ctx, *recording_id, AppError(ErrorKind::Interrupted));
            !persisted) {
          log::error(log_target, "persist interrupted recording",
                     {{"error", error_kind_message(persisted.error())}, {"recording_id", *recording_id}});
        }
      }
    }
    stop_filter_sample_for_exit(app, shared);
    stop_compare_capture_for_exit(app, shared);
    stop_input_meter_for_exit(app, shared);
  }
  *ctx.active_recording_id.lock() = std::nullopt;
  drop_dictation_stream(ctx);
  {
    std::shared_ptr<CaptureDiscardGuard> output = std::move(*ctx.capture_stop.lock());
    output.reset();
  }
  if (std::optional<InsertionTarget> target = std::exchange(*ctx.insertion_target.lock(), std::nullopt)) {
    clear_insert_target_mark(target->window, target->marker);
  }
  (void)apply_session_event(ctx, event::Shutdown{});
  flags.unlock();
  request_overlay_hide(app, ctx.session_generation.load());
  publish_session_state(ctx, app);
  if (!ctx.exit_forced.load() && capture_cleanup_pending(ctx)) {
    journal::journal_record(journal::events::ShutdownCleanupDeferred{});
  }
}

void stop_compare_capture_for_exit(const platform::AppHandle& app, const std::shared_ptr<AppContext>& ctx) {
  {
    auto cancel = ctx->compare_cancel.lock();
    if (*cancel) cancel->value().cancel();
  }
  std::shared_ptr<CaptureHandle> handle = std::move(*ctx->compare_capture.lock());
  if (!handle) return;
  std::uint64_t nonce = 0;
  {
    auto compare = ctx->compare.lock();
    nonce = compare->nonce;
    compare->recording = true;
  }
  run_aux_capture_stop_worker(app, ctx, std::move(handle), [app, ctx, nonce] {
    clear_compare_recording_if_owner(*ctx, nonce);
    publish_compare_state_hook(app);
  });
}

void request_exit_after_capture_cleanup(const platform::AppHandle& app) {
  auto ctx = app.state<AppContext>();
  stop_captures_for_exit(app, *ctx);
  auto& clock = platform::sys_clock();
  const platform::Instant start = clock.now();
  for (;;) {
    if (complete_deferred_exit(app, *ctx)) return;
    const platform::Instant now = clock.now();
    const platform::Duration elapsed = now > start ? now - start : platform::Duration::zero();
    if (elapsed >= forced_exit_limit) {
      if (!claim_dispatch(*ctx)) return;
      ctx->exit_forced.store(true);
      journal::journal_record(journal::events::ForcedShutdownRequested{});
      dispatch_exit(app, ctx,
                    "could not dispatch forced app exit after capture cleanup timeout; requesting exit directly");
      return;
    }
    clock.sleep_for(exit_cleanup_poll);
  }
}

}  // namespace murmia::session
