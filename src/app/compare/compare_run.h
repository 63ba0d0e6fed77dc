// The comparison run: one clip transcribed by two to twelve OpenRouter models at once, each model's outcome
// written into its slot and published as soon as it exists; and the three commands of the comparison page that
// read the comparison, cancel a run and run one.
#pragma once

#include <cstddef>
#include <string>

#include "app/compare/compare_model.h"
#include "app/compare/compare_state.h"
#include "app/session/app_context_fwd.h"
#include "app/session/context_records.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace murmia::compare {

inline constexpr std::size_t compare_min_models = 2;
inline constexpr std::size_t compare_max_models = 12;
// A run is admitted while queued usage entries plus six per running dictation transcription stay at or below it.
inline constexpr std::uint64_t compare_admission_limit = 232;
// One run queues at most one usage entry per attempt of each model; an admitted run must always find room for
// all of them, or its usage would be dropped.
static_assert(compare_admission_limit + compare_max_models * compare_max_attempts <= session::usage_recovery_capacity);

// The run body, given the cancel signal the command installed. Checks, in order, the disclosure, the model list,
// the key and the clip before anything changes; then copies the clip, puts one "running" slot per model into the
// state, runs one task per slot and writes each outcome into its slot in the order they finish. Answers the state
// as the last outcome left it, or the first failure; a run whose usage is still queued after the final drain
// fails with the first usage error a task met.
Result<CompareState> run_model_compare_task(const platform::AppHandle& app, platform::CancelSignal cancel);

// get_model_compare: a fresh snapshot; publishes nothing.
std::string get_model_compare(const platform::AppHandle& app);
// cancel_model_compare: raises the running run's signal, marks every "running" slot "cancelled", publishes and
// answers a snapshot taken after that publication.
std::string cancel_model_compare(const platform::AppHandle& app);
// run_model_compare: refused with TranscriptionInProgress while anything is busy and with StorageFailed while too
// much usage waits for storing; otherwise the run, awaited, with the busy flag and the cancel slot held for it and
// given back on every path, then "compare://state" and "history://changed".
Result<std::string> run_model_compare(const platform::AppHandle& app);

}  // namespace murmia::compare
