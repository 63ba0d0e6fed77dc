/*
 * Runs the periodic upkeep as one loop with a fast and a slow deadline, executing one tick at a
 * time. Both ticks drain the queued usage records into the history database; the fast one then
 * tries to complete a waiting exit, and the slow one goes on to clean-up and retention. The
 * history lock is held for single database steps and released before logging or telling the
 * interface. Failures are logged or left for a later tick, so the loop goes on.
 */
#include "app/startup/maintenance.h"

#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/capture/deferred_exit.h"
#include "app/history/cancelled_cleanup.h"
#include "app/history/retention.h"
#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::startup {

namespace {

std::string text_of(const AppError& e) { return error_kind_message(e); }

// Collects the ids under the history lock and starts the clean-ups after releasing it, so no
// clean-up is started with the database held.
void retry_cancelled(session::AppContext& ctx) {
  std::vector<RecordingId> ids;
  {
    auto h = ctx.history().lock();
    auto rows = history::list_all_recordings(*h);
    if (!rows) {
      h.unlock();
      log::warn(session::log_target, "list cancelled recordings for cleanup retry", {{"error", text_of(rows.error())}});
      return;
    }
    for (const auto& row : *rows) {
      if (row.last_error_code == std::optional<std::string>("Cancelled")) ids.emplace_back(row.id);
    }
  }
  const auto active = ctx.dictation().active_recording_id();
  for (const auto& id : ids) {
    // The active recording is left alone. With none active the empty optional differs from every
    // id, so all of them are retried.
    if (active != id) app_history::spawn_cancelled_cleanup_retry(ctx, id);
  }
}

void prune_usage(const platform::AppHandle& app, session::AppContext& ctx, bool drained) {
  const auto cutoff = platform::sys_clock().system_now() - history::usage_retention;
  Result<bool> pruned = false;
  {
    auto h = ctx.history().lock();
    pruned = history::prune_usage_before(*h, cutoff);
  }
  if (!pruned) {
    log::warn(session::log_target, "periodic usage retention failed", {{"error", text_of(pruned.error())}});
    return;
  }
  if (*pruned || drained) session::emit_history_changed(app);
}

void retention_when_idle(const platform::AppHandle& app, session::AppContext& ctx) {
  std::optional<Result<std::vector<std::string>>> pass;
  {
    // Held across the activity check and the pass, so work that needs this lock cannot begin
    // between the two. The change event below is sent after it is released.
    std::unique_lock op(ctx.operation_lock());
    if (session::probe_session_activity(ctx)) return;
    if (ctx.settings_recovered().get()) return;
    pass = app_history::run_retention_pass(ctx);
  }
  // The early returns above leave the function, so the optional is set here and this tests the
  // result inside it.
  if (!*pass) {
    log::warn(session::log_target, "periodic retention failed", {{"error", text_of(pass->error())}});
  } else if (!(*pass)->empty()) {
    session::emit_history_changed(app);
  }
}

}  // namespace

bool usage_write_failed_for_good(const AppError& error) {
  if (error.kind() == ErrorKind::RequestValidationFailed) return true;
  if (error.kind() != ErrorKind::StorageFailed) return false;
  // The database's own words for a record it refuses whatever the retry; busy, locked, I/O, a full disk, a file
  // that cannot be opened and a damaged database are all worth another try.
  static constexpr std::string_view for_good[] = {"constraint failed", "datatype mismatch", "Invalid column type",
                                                  "invalid UTF-8 text", "string or blob too big"};
  // Matches anywhere in the text: "UNIQUE constraint failed: t.id" counts as final, "database is
  // locked" does not.
  for (const auto words : for_good) {
    if (error.detail().find(words) != std::string::npos) return true;
  }
  return false;
}

bool drain_compare_usage_queue(session::AppContext& ctx) {
  // With 100 entries queued, normal running needs 13 calls (twelve of 8 and one of 4), while one
  // call during the exit covers them all.
  const std::size_t limit = ctx.exit().exit_in_progress() ? usage_drain_exit_batch : usage_drain_batch;
  bool wrote = false;
  // Dropped entries count toward the limit as well, so a batch of 8 refused records ends the call
  // with nothing written and false returned.
  for (std::size_t handled = 0; handled < limit; ++handled) {
    std::optional<session::UsageRecoveryEntry> oldest = ctx.recordings().oldest_queued_usage();
    if (!oldest) break;
    const session::UsageRecoveryEntry& entry = *oldest;
    Result<void> written;
    {
      // Locked anew for each entry and released before the queue is changed, so other users of the
      // history can get in between records.
      auto h = ctx.history().lock();
      // A comparison entry is written with the generation its run started with, never the current one, so
      // usage of a run from before a usage reset leaves the queue without a row.
      written = entry.compare
                    ? history::persist_compare_usage(*h, entry.compare->record, entry.compare->compare_generation)
                    : history::insert_transcription_attempt(*h, entry.attempt, entry.cost, entry.model, entry.estimate);
    }
    const std::string& key = session::usage_recovery_key(entry);
    if (!written) {
      // A failure worth retrying leaves the entry at the front and stops the batch, which keeps
      // the records in order.
      if (!usage_write_failed_for_good(written.error())) break;
      log::error(session::log_target, "dropped usage recovery entry that cannot be stored",
                 {{"error", text_of(written.error())}, {entry.compare ? "recovery_id" : "attempt_id", key}});
      ctx.recordings().remove_queued_usage(key);
      continue;
    }
    ctx.recordings().remove_queued_usage(key);
    wrote = true;
  }
  return wrote;
}

void maintenance_fast_tick(const platform::AppHandle& app, session::AppContext& ctx) {
  // Drained first, so waiting records get a chance to be stored before this tick can dispatch the
  // exit.
  if (drain_compare_usage_queue(ctx)) session::emit_history_changed(app);
  (void)capture::complete_deferred_exit(app, ctx);
}

void maintenance_slow_tick(const platform::AppHandle& app, session::AppContext& ctx) {
  retry_cancelled(ctx);
  const bool drained = drain_compare_usage_queue(ctx);
  prune_usage(app, ctx, drained);
  retention_when_idle(app, ctx);
}

void run_maintenance_loop(const platform::AppHandle& app, const platform::CancelSignal& stop) {
  auto& clock = platform::sys_clock();
  const platform::Instant start = clock.now();
  // Both deadlines start at the present, which makes both ticks due on the first pass.
  platform::Instant next_fast = start;
  platform::Instant next_slow = start;
  std::minstd_rand coin(std::random_device{}());
  while (!stop.is_cancelled()) {
    const platform::Instant now = clock.now();
    const bool fast_due = next_fast <= now;
    const bool slow_due = next_slow <= now;
    if (!fast_due && !slow_due) {
      // A false return means the stop signal ended the sleep, so the task ends without another
      // tick.
      if (!platform::Runtime::sleep_for(std::min(next_fast, next_slow) - now, &stop)) return;
      continue;
    }
    // With both due the one taken first is drawn, so neither timer starves the other.
    const bool take_fast = fast_due && (!slow_due || (coin() & 1) == 0);
    // Looked up on every pass, because the context may not be installed yet; the deadline still
    // advances then, or the loop would spin on a tick that stays due.
    auto ctx = app.try_state<session::AppContext>();
    if (take_fast) {
      // Advances from the old deadline and not from the present. If the next fast tick is due at
      // 601 s and a slow tick ends at 605 s, five fast ticks follow in a row, for 601 to 605.
      next_fast += maintenance_fast_period;
      if (ctx) maintenance_fast_tick(app, *ctx);
    } else {
      next_slow += maintenance_slow_period;
      if (ctx) maintenance_slow_tick(app, *ctx);
    }
  }
}

void spawn_maintenance_loop(platform::AppHandle app) {
  (void)platform::Runtime::global().spawn(
      [app = std::move(app)](const platform::CancelSignal& stop) { run_maintenance_loop(app, stop); });
}

}  // namespace murmia::startup
