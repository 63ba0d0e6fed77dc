#include "app/history/retry_finalization.h"

#include <algorithm>
#include <variant>

#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "app/session/slots.h"
#include "platform/log.h"
#include "platform/text.h"
#include "text_replacements/text_replacements.h"

namespace murmia::session {
namespace {

history::SystemTime now_utc() { return platform::sys_clock().system_now(); }

enum class Written { written, row_missing, database_error };

void apply_outcome(RetryFinalization& in, bool cancelled) {
  history::HistoryRecording& work = in.work;
  if (cancelled) {
  } else if (in.outcome) {
    const TranscriptionOutcome& done = *in.outcome;
    work.transcript = text_replacements::apply_text_replacements(done.result.text, in.snapshot.text_replacements);
    work.attempt_count = std::max<std::int64_t>(work.attempt_count, done.attempt_count);
    work.usage_json = done.result.usage_json;
    work.cost = done.result.cost_usd;
    work.generation_id = done.result.generation_id;
    work.latency_ms = done.latency_ms;
    work.completed_at = now_utc();
    work.status = history::RecordingStatus::completed;
    if (!keeps_truncation_marker(work.last_error_code, work.last_error_message)) {
      work.last_error_code.reset();
      work.last_error_message.reset();
    }
  } else {
    const ErrorKind kind = in.outcome.error().kind();
    work.status = history::RecordingStatus::failed;
    work.last_error_message = error_kind_message_ru(kind);
    work.last_error_code = std::string(error_code_name(kind));
  }
  work.updated_at = now_utc();
}

// The kind of the outcome for the log, never its text.
std::string outcome_kind(const RetryFinalization& in, bool cancelled) {
  if (cancelled) return "Cancelled";
  if (in.outcome) return "success";
  return std::string(error_code_name(in.outcome.error().kind()));
}

void follow_live_session(AppContext& ctx, const std::string& recording_id,
                         const Result<history::HistoryRecording>& answer) {
  {
    auto active = ctx.active_recording_id.lock();
    if (!active->has_value() || **active != recording_id) return;
  }
  *ctx.active_recording_id.lock() = std::nullopt;
  if (!answer && answer.error().kind() == ErrorKind::Cancelled) {
    (void)apply_session_event(ctx, event::Cancelled{});
    return;
  }
  if (answer) {
    (void)apply_session_event(ctx, event::Succeeded{});
  } else {
    (void)apply_session_event(ctx, event::Failed{clone_app_error(answer.error())});
  }
  (void)apply_session_event(ctx, event::Dismiss{});
}

}  // namespace

bool keeps_truncation_marker(const std::optional<std::string>& code, const std::optional<std::string>& message) {
  if (code == "RecordingTruncated") return true;
  if (code != "RecordingTooLarge") return false;
  const std::string lowered = platform::lower_ascii(message.value_or(""));
  for (const char* marker : {"truncated", "maximum size", "maximum recording size"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

Result<history::HistoryRecording> finalize_history_retry(RetryFinalization in) {
  auto shared = in.app.state<AppContext>();
  AppContext& ctx = *shared;

  bool cancelled = in.cancel.is_cancelled() || (!in.outcome && in.outcome.error().kind() == ErrorKind::Cancelled);
  apply_outcome(in, cancelled);

  Written result = Written::row_missing;
  std::optional<AppError> database_error;
  history::HistoryRecording written;
  bool reported = false;
  platform::Duration delay = retry_write_first_delay;
  for (;;) {
    {
      // A cancel waits for this lock, so one that arrives after the read below cannot change the outcome.
      auto retries = ctx.history_retries.lock();
      if (!cancelled && in.cancel.is_cancelled()) cancelled = true;
      auto h = ctx.history.lock();
      auto found = history::find_recording(*h, in.recording_id);
      Result<bool> committed = false;
      if (!found) {
        committed = std::unexpected(found.error());
      } else if (*found && !cancelled) {
        in.work.attempt_count = std::max(in.work.attempt_count, (*found)->attempt_count);
        committed = history::commit_recording_update(*h, in.work);
        if (committed && *committed) written = in.work;
      } else if (*found) {
        history::HistoryRecording restored = std::move(**found);
        restored.status = in.backup.status;
        restored.model = in.backup.model;
        restored.processed_audio_path = in.backup.processed_audio_path;
        restored.updated_at = now_utc();
        committed = history::commit_recording_update(*h, restored);
      }
      if (!committed) {
        result = Written::database_error;
        database_error = committed.error();
      } else {
        result = *committed ? Written::written : Written::row_missing;
      }
    }
    if (result != Written::database_error) break;
    if (!reported) {
      reported = true;
      log::error(log_target, "history retry finalization retained for recovery",
                 {{"error", error_kind_message(*database_error)}, {"recording_id", in.recording_id}});
      show_error_toast(in.app, database_error->kind());
    }
    // Past this point the exit waits for the run: retrying without end would hold it until it is forced and lose
    // the outcome all the same, so the run gives up and lets its clean-up go on.
    if (ctx.exit_in_progress.load()) {
      log::error(log_target, "history retry finalization abandoned at exit",
                 {{"error", error_kind_message(*database_error)},
                  {"recording_id", in.recording_id},
                  {"outcome", outcome_kind(in, cancelled)}});
      break;
    }
    platform::Runtime::sleep_for(delay);
    delay = std::min(delay * 2, retry_write_longest_delay);
  }

  Result<history::HistoryRecording> answer = std::unexpected(AppError(ErrorKind::Cancelled));
  if (result == Written::database_error) {
    // Nothing was written or restored: the row may still name a new processed file, so the file stays.
    answer = std::unexpected(*database_error);
  } else if (cancelled) {
    if (in.created_processed) remove_capture_temp_file(*in.created_processed);
    answer = std::unexpected(AppError(ErrorKind::Cancelled));
  } else if (result == Written::row_missing) {
    if (in.created_processed) remove_capture_temp_file(*in.created_processed);
    answer = std::unexpected(storage_failed("recording was removed before retry completed"));
  } else if (in.outcome) {
    answer = std::move(written);
  } else {
    answer = std::unexpected(in.outcome.error());
  }

  emit_history_changed(in.app);
  follow_live_session(ctx, in.recording_id, answer);
  if (!is_active(read_session_state(ctx))) request_overlay_hide(in.app, ctx.session_generation.load());
  publish_session_state(ctx, in.app);
  return answer;
}

}  // namespace murmia::session
