/*
 * Ends a history retry: puts its outcome into the working row, commits that row or restores the
 * backup, and then brings files, session state and the interface in line with the result. A
 * failing database write is tried again with growing pauses until it goes through or the exit
 * begins. The answer is chosen only after that loop, because a cancel or a missing row found
 * during the write changes it. The change event, the session events and the published state follow
 * in that order.
 */
#include "app/history/retry_finalization.h"

#include <algorithm>
#include <variant>

#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "app/session/recording_row.h"
#include "app/session/slots.h"
#include "platform/log.h"
#include "text_replacements/text_replacements.h"

namespace murmia::app_history {
namespace {

enum class Written { written, row_missing, database_error };

// Fills `in.work` once, before the write loop, so repeated attempts offer the same row. Text
// replacements come from the retry's own snapshot, and a failure passes on only its kind.
void apply_outcome(RetryFinalization& in, bool cancelled) {
  if (cancelled) return;  // the stored row is put back instead
  if (in.outcome) {
    const processing::TranscriptionOutcome& done = *in.outcome;
    session::apply_retry_transcript(
        in.work, session::TranscriptColumns{
                     text_replacements::apply_text_replacements(done.result.text, in.snapshot.text_replacements),
                     done.attempt_count, done.result.usage_json, done.result.cost_usd, done.result.generation_id,
                     done.latency_ms});
  } else {
    session::apply_retry_failure(in.work, in.outcome.error().kind());
  }
}

// The kind of the outcome for the log, never its text.
std::string outcome_kind(const RetryFinalization& in, bool cancelled) {
  if (cancelled) return "Cancelled";
  if (in.outcome) return "success";
  return std::string(error_code_name(in.outcome.error().kind()));
}

// Does nothing unless the retried recording is the dictation's active one. The active id is
// cleared first; a cancel then sends Cancelled alone, while success and other errors send their
// event followed by Dismiss.
void follow_live_session(session::AppContext& ctx, const RecordingId& recording_id,
                         const Result<history::HistoryRecording>& answer) {
  if (!ctx.dictation().is_active_recording(recording_id)) return;
  ctx.dictation().set_active_recording_id(std::nullopt);
  if (!answer && answer.error().kind() == ErrorKind::Cancelled) {
    (void)apply_session_event(ctx, session::event::Cancelled{});
    return;
  }
  if (answer) {
    (void)apply_session_event(ctx, session::event::Succeeded{});
  } else {
    (void)apply_session_event(ctx, session::event::Failed{session::clone_app_error(answer.error())});
  }
  (void)apply_session_event(ctx, session::event::Dismiss{});
}

}  // namespace

Result<history::HistoryRecording> finalize_history_retry(RetryFinalization in) {
  auto shared = in.app.state<session::AppContext>();
  session::AppContext& ctx = *shared;

  bool cancelled = in.cancel.is_cancelled() || (!in.outcome && in.outcome.error().kind() == ErrorKind::Cancelled);
  apply_outcome(in, cancelled);

  Written result = Written::row_missing;
  std::optional<AppError> database_error;
  history::HistoryRecording written;
  bool reported = false;
  platform::Duration delay = retry_write_first_delay;
  for (;;) {
    // A cancel waits while this runs, so one that arrives after the read below cannot change the outcome.
    ctx.recordings().hold_history_retry_cancels([&] {
      // Read again on each attempt, so a cancel that arrived during the pause between two attempts
      // still restores the backup. Once set, `cancelled` stays set.
      if (!cancelled && in.cancel.is_cancelled()) cancelled = true;
      auto h = ctx.history().lock();
      Result<bool> committed = session::commit_retry_outcome(*h, in.work, in.backup, cancelled);
      if (committed && *committed && !cancelled) written = in.work;
      if (!committed) {
        result = Written::database_error;
        database_error = committed.error();
      } else {
        // A false answer means the row is gone; that ends the loop, as only database errors are
        // tried again.
        result = *committed ? Written::written : Written::row_missing;
      }
    });
    if (result != Written::database_error) break;
    if (!reported) {
      reported = true;
      log::error(session::log_target, "history retry finalization retained for recovery",
                 {{"error", error_kind_message(*database_error)}, {"recording_id", in.recording_id}});
      session::show_error_toast(in.app, database_error->kind());
    }
    // Past this point the exit waits for the run: retrying without end would hold it until it is forced and lose
    // the outcome all the same, so the run gives up and lets its clean-up go on.
    if (ctx.exit().exit_in_progress()) {
      log::error(session::log_target, "history retry finalization abandoned at exit",
                 {{"error", error_kind_message(*database_error)},
                  {"recording_id", in.recording_id},
                  {"outcome", outcome_kind(in, cancelled)}});
      break;
    }
    platform::Runtime::sleep_for(delay);
    // The pause doubles up to the longest delay: for a first delay d the pauses are d, 2d, 4d and
    // so on until the cap.
    delay = std::min(delay * 2, retry_write_longest_delay);
  }

  Result<history::HistoryRecording> answer = std::unexpected(AppError(ErrorKind::Cancelled));
  // Tested before `cancelled`: a cancelled run whose restore failed answers the database error,
  // not Cancelled.
  if (result == Written::database_error) {
    // Nothing was written or restored: the row may still name a new processed file, so the file stays.
    answer = std::unexpected(*database_error);
  } else if (cancelled) {
    if (in.created_processed) session::remove_capture_temp_file(*in.created_processed);
    answer = std::unexpected(AppError(ErrorKind::Cancelled));
  } else if (result == Written::row_missing) {
    if (in.created_processed) session::remove_capture_temp_file(*in.created_processed);
    answer = std::unexpected(storage_failed("recording was removed before retry completed"));
  } else if (in.outcome) {
    answer = std::move(written);
  } else {
    answer = std::unexpected(in.outcome.error());
  }

  session::emit_history_changed(in.app);
  follow_live_session(ctx, in.recording_id, answer);
  // Read after the session events above, so a retry that just ended its own session can hide the
  // overlay, while another session still active keeps it.
  if (!session::is_active(session::read_session_state(ctx)))
    session::request_overlay_hide(in.app, ctx.dictation().session_generation());
  session::publish_session_state(ctx, in.app);
  return answer;
}

}  // namespace murmia::app_history
