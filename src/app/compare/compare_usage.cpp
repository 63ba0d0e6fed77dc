#include "app/compare/compare_usage.h"

#include <fmt/format.h>
#include <chrono>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "core/uuid.h"
#include "history/compare_usage.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::compare {

namespace {

std::string new_recovery_id() {
  auto id = new_uuid_v4();
  return id ? id->to_string() : std::string();
}

// The system clock at the resolution the stored times carry on Windows, 100 ns.
history::SystemTime now_100ns() {
  using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::time_point_cast<history::SystemTime::duration>(
      std::chrono::floor<ticks>(platform::sys_clock().system_now()));
}

// Merges, appends or drops the record that could not be stored. Called with no lock held.
void queue_record(CompareUsageScope& scope, history::CompareUsageRecord record) {
  // One entry per attempt: a cost that arrives later fills it, the rest of the new record is dropped. The new
  // recovery id keeps a drain that is writing the older copy from removing it.
  const auto queued = scope.ctx->recordings().queue_compare_usage(std::move(record), scope.generation, new_recovery_id);
  if (queued == session::RecordingWork::CompareUsageQueued::full) {
    log::error(session::log_target, "compare usage recovery queue capacity exceeded");
  }
}

}  // namespace

void record_compare_usage(CompareUsageScope& scope, const CompareAttemptEvent& event) {
  history::CompareUsageRecord record;
  std::uint32_t attempt = 0;
  if (const auto* started = std::get_if<attempt_event::Started>(&event)) {
    attempt = started->attempt;
  } else if (const auto* finished = std::get_if<attempt_event::Finished>(&event)) {
    attempt = finished->attempt;
    record.cost_usd = finished->cost_usd;
  } else {
    return;
  }
  record.recording_id = fmt::format("compare:{}", scope.run_id);
  record.attempt_id = fmt::format("compare:{}:{}:{}", scope.run_id, scope.slot_id, attempt);
  record.model = scope.model;
  record.occurred_at = now_100ns();

  Result<void> written;
  {
    auto h = scope.ctx->history().lock();
    written = history::persist_compare_usage(*h, record, scope.generation);
  }
  if (written) return;

  if (history::compare_usage_metadata_valid(record)) {
    queue_record(scope, std::move(record));
  } else {
    // The queue would hold it at its head for ever; it goes now, and the run still ends on the error below.
    log::error(compare_log_target, "dropped compare usage record that cannot be stored",
               {{"attempt_id", record.attempt_id}});
  }
  log::error(compare_log_target, "persist compare API usage failed; cancelling remaining requests",
             {{"error", error_kind_message(written.error())}});
  scope.run_cancel.cancel();
  if (!scope.usage_error) scope.usage_error = written.error();
}

}  // namespace murmia::compare
