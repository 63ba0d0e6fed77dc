/*
 * Turns the events of one transcription run into history rows and session states. A start records
 * the audio durations and then moves the session, a planned retry only moves the session, and a
 * finished attempt is only stored. Storage errors go to the run's failure slot and never back to
 * the caller. The history lock is always released before move_session takes exit_flags_lock,
 * because process_recording takes them in the opposite nesting, exit flags first.
 */
#include "app/processing/attempt_reporter.h"

#include <limits>
#include <mutex>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "core/uuid.h"
#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::processing {
namespace {

// The NULL test lets only the first start write the durations; later attempts of the same
// recording change nothing. A recording listed in usage_suppressed is left alone.
constexpr std::string_view record_durations_sql =
    "UPDATE usage_dictations SET prepared_duration_ms=?2,upload_duration_ms=?3 WHERE recording_id=?1 AND "
    "prepared_duration_ms IS NULL AND NOT EXISTS(SELECT 1 FROM usage_suppressed WHERE recording_id=?1)";

Result<void> record_durations(session::AppContext& ctx, const AttemptReporter& r) {
  if (r.prepared_duration_ms < 0 || r.upload_duration_ms < 0) {
    return std::unexpected(validation_failed("negative audio duration"));
  }
  auto h = ctx.history().lock();
  auto stmt = h->db().prepare(record_durations_sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, r.recording_id); !b) return b;
  if (auto b = stmt->bind_int(2, r.prepared_duration_ms); !b) return b;
  // The upload never counts as longer than the prepared audio: 5000 ms prepared and 5200 ms
  // uploaded are stored as 5000 and 5000.
  if (auto b = stmt->bind_int(3, std::min(r.prepared_duration_ms, r.upload_duration_ms)); !b) return b;
  return stmt->run();
}

// Checks and applies in one hold of exit_flags_lock, so a cancel either comes first (and the event is not
// applied) or after the publication.
void move_session(AttemptReporter& r, session::SessionEvent event) {
  session::AppContext& ctx = *r.ctx;
  std::unique_lock exit_flags(ctx.exit().exit_flags_lock());
  // Without a generation, as for a history retry, this test is passed over and the cancel and
  // active-recording checks decide alone.
  if (r.generation && (*r.generation == 0 || *r.generation != ctx.dictation().session_generation())) return;
  if (r.cancel.is_cancelled()) return;
  if (!ctx.dictation().is_active_recording(r.recording_id)) return;
  if (r.between_check_and_apply) r.between_check_and_apply();
  const session::SessionState before = read_session_state(ctx);
  auto applied = session::apply_session_event(ctx, std::move(event));
  // The first attempt finds the session already showing it (Processed moved it there): nothing to tell.
  if (!applied || *applied == before) return;
  session::publish_session_state(ctx, r.app);
}

// Looks at neither the cancel signal nor the generation, so an attempt that finishes after a
// cancel is still recorded.
void store_attempt(AttemptReporter& r, const attempt_event::AttemptFinished& f) {
  session::AppContext& ctx = *r.ctx;
  const auto ended = platform::sys_clock().system_now();
  history::TranscriptionAttempt attempt;
  auto id = new_uuid_v4();
  attempt.id = id ? id->to_string() : std::string();
  attempt.recording_id = r.recording_id;
  attempt.attempt_number = shown_attempt(r.attempt_offset, f.attempt);
  attempt.ended_at = ended;
  // Counted back from the moment the event is handled: an end at 10.000 s with a latency of 2500
  // ms gives a start at 7.500 s.
  attempt.started_at = ended - std::chrono::milliseconds(f.latency_ms);
  attempt.outcome = f.outcome;
  attempt.error_category = f.error_category;
  if (f.http_status) attempt.http_status = *f.http_status;
  attempt.latency_ms = f.latency_ms;

  Result<void> stored;
  {
    auto h = ctx.history().lock();
    stored = history::insert_transcription_attempt(*h, attempt, f.cost_usd, r.model, f.estimated_openai_cost_usd);
  }
  if (stored) return;
  // The attempt is moved into the queue entry, so it must not be read after this. The storage
  // error is offered below whether or not the queue had room.
  if (!ctx.recordings().queue_usage(
          session::UsageRecoveryEntry{std::move(attempt), f.cost_usd, r.model, f.estimated_openai_cost_usd})) {
    log::error(session::log_target, "usage recovery queue capacity exceeded", {{"recording_id", r.recording_id}});
  }
  r.error_slot->offer(stored.error());
}

}  // namespace

void FailureSlot::offer(AppError error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(error);
}

std::optional<AppError> FailureSlot::take() {
  std::lock_guard lock(mutex_);
  // Taking empties the slot, so the next error offered is kept again.
  return std::exchange(error_, std::nullopt);
}

std::uint32_t shown_attempt(std::uint32_t offset, std::uint32_t attempt) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // Compares by subtraction because the sum could wrap. Offset 2 and attempt 1 give 3; with an
  // offset one below the maximum, attempt 3 exceeds the remaining 1 and gives the maximum.
  return attempt > max - offset ? max : offset + attempt;
}

void report_attempt_event(AttemptReporter& reporter, const AttemptEvent& event) {
  if (const auto* started = std::get_if<attempt_event::AttemptStarted>(&event)) {
    if (auto recorded = record_durations(*reporter.ctx, reporter); !recorded)
      reporter.error_slot->offer(recorded.error());
    move_session(reporter,
                 session::event::TranscriptAttemptStarted{shown_attempt(reporter.attempt_offset, started->attempt)});
  } else if (const auto* planned = std::get_if<attempt_event::RetryPlanned>(&event)) {
    move_session(reporter, session::event::RetryScheduled{shown_attempt(reporter.attempt_offset, planned->attempt),
                                                          planned->delay});
  } else {
    store_attempt(reporter, std::get<attempt_event::AttemptFinished>(event));
  }
}

}  // namespace murmia::processing
