/*
 * Lets an exit that waits for capture clean-up go ahead, and clears up the recording it may be
 * waiting for. A worker's call passes the gate only when an exit is in progress, its clean-up was
 * requested and nothing is pending; the winner of the dispatch claim then posts the stored request
 * to the main thread.
 */
#include "app/capture/deferred_exit.h"

#include <memory>
#include <string>

#include "app/history/cancelled_cleanup.h"
#include "app/session/app_context.h"
#include "app/session/dictation_stream.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "history/history_store.h"
#include "journal/event.h"
#include "journal/runtime_journal.h"
#include "platform/log.h"

namespace murmia::capture {

// Posts perform_exit_request to the main thread, or runs it here when the main thread cannot be reached.
void dispatch_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                   std::string_view failure) {
  // The lambda holds a shared_ptr, so the context outlives the wait in the main thread's queue.
  auto posted = app.run_on_main_thread([app, ctx] { perform_exit_request(app, *ctx); });
  if (posted) return;
  log::error(session::log_target, failure, {{"error", posted.error()}});
  perform_exit_request(app, *ctx);
}

bool complete_deferred_exit(const platform::AppHandle& app, session::AppContext& ctx) {
  // A busy lock gives false instead of blocking the worker, so false does not prove that clean-up
  // is still pending.
  std::unique_lock flags(ctx.exit().exit_flags_lock(), std::try_to_lock);
  if (!flags.owns_lock()) return false;
  if (ctx.exit().exit_dispatched()) return true;
  if (!ctx.exit().exit_in_progress() || !ctx.exit().exit_cleanup_requested()) return false;
  if (session::capture_cleanup_pending(ctx)) return false;
  // The forced exit sets the flag without this lock; when it got there first, it has dispatched already.
  if (!ctx.exit().claim_exit_dispatch()) return true;
  // Released before dispatching, because the fallback in dispatch_exit carries out the request on
  // this very thread.
  flags.unlock();
  journal::journal_record(journal::events::ShutdownCleanupReady{});
  dispatch_exit(app, app.state<session::AppContext>(),
                "could not dispatch app exit after capture cleanup; requesting exit directly");
  return true;
}

void clear_active_recording(session::AppContext& ctx, const RecordingId& recording_id) {
  // A late call for an older recording stops here and leaves the newer one's stream, target and
  // cancel signal untouched.
  if (!ctx.dictation().is_active_recording(recording_id)) return;
  ctx.dictation().set_active_recording_id(std::nullopt);
  drop_dictation_stream(ctx, recording_id);
  // Dropping this reference deletes no files; other holders of the guard can still run the discard
  // pass.
  std::shared_ptr<CaptureDiscardGuard> guard = ctx.dictation().take_capture_stop();
  guard.reset();
  std::optional<session::InsertionTarget> target = ctx.dictation().take_insertion_target();
  if (target) session::clear_insert_target_mark(target->window, target->marker);
  ctx.dictation().drop_pipeline_cancel();
}

bool discard_cancelled_recording(session::AppContext& ctx, const RecordingId& recording_id) {
  const auto audio_dir = ctx.audio_dir();
  bool cleaned = false;
  bool tombstone = false;
  {
    // The inner scope ends the history lock before a retry is started.
    auto history = ctx.history().lock();
    cleaned = app_history::cleanup_cancelled_recording(*history, audio_dir, recording_id);
    auto found = history::find_recording(*history, recording_id);
    // The outer test covers a failed lookup, the inner one a missing row; neither counts as a
    // tombstone.
    tombstone = found && found->has_value() && (*found)->last_error_code == "Cancelled";
  }
  // A clean-up that succeeded but left a tombstone row still starts a retry, and the function
  // returns true.
  if (tombstone || !cleaned) app_history::spawn_cancelled_cleanup_retry(ctx, recording_id);
  return cleaned;
}

void perform_exit_request(const platform::AppHandle& app, session::AppContext& ctx) {
  const session::ExitRequest request = ctx.exit().exit_request();
  switch (request.kind) {
    case session::ExitRequest::exit:
      (void)app.request_exit(request.code);
      return;
    case session::ExitRequest::restart:
      (void)app.request_restart();
      return;
    default:
      journal::journal_record(journal::events::ShutdownWorkerUnavailable{});
      return;
  }
}

}  // namespace murmia::capture
