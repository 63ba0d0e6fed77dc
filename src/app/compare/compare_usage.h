// The usage of every comparison request attempt, stored as it begins (so a request whose answer never comes is
// still counted) and again when it ends, to add the reported cost. A write that fails leaves the record in the
// context's usage recovery queue for the maintenance task and cancels the run: no further request of the run is
// sent while its usage cannot be stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "platform/runtime.h"

namespace murmia::compare {

inline constexpr std::string_view compare_log_target = "murmia_lib::app::compare";

namespace attempt_event {
// An attempt is about to send its request; `attempt` counts from 1.
struct Started {
  std::uint32_t attempt = 1;
};
// An attempt has ended; `cost_usd` is the cost its answer (or its error answer) reported.
struct Finished {
  std::uint32_t attempt = 1;
  std::optional<double> cost_usd;
};
// A retry was scheduled; it carries no usage.
struct RetryScheduled {
  std::uint32_t attempt = 1;
};
}  // namespace attempt_event

using CompareAttemptEvent =
    std::variant<attempt_event::Started, attempt_event::Finished, attempt_event::RetryScheduled>;

// What stays the same for every call from one model's task; the task owns it and lends it to each call.
struct CompareUsageScope {
  std::string run_id;
  std::string slot_id;
  std::string model;
  session::AppContext* ctx = nullptr;
  std::string generation;  // read when the run started
  platform::CancelSignal run_cancel;
  // The first failure of this task's usage writes; the run keeps the first one of all its tasks.
  std::optional<AppError> usage_error;
};

// Stores one attempt's usage under the history lock. On a failure the record is merged into the queued entry of
// the same attempt (filling a missing cost and renewing its recovery id), appended, or dropped when the queue is
// full; a record the store refuses as malformed is never queued, since no later write could store it. Every
// failure is logged, cancels the run and is kept as the task's usage error unless one is kept already. Events
// that are neither a start nor an end do nothing.
void record_compare_usage(CompareUsageScope& scope, const CompareAttemptEvent& event);

}  // namespace murmia::compare
