// The retention pass the maintenance task, the dictation pipeline and the run_retention command run with the
// current settings: settle orphan audio, then delete what the user's age and size limits select.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"

namespace murmia::app_history {

// Nothing at all (no clean-up, no deletion) while settings_recovered holds retention back. Otherwise the
// recordings in use and those whose dictation usage still waits in the recovery queue are protected, orphan audio
// is cleaned up (its failure ends the pass before any deletion) and the plan's recordings are deleted, all under
// one hold of the history lock. Answers the ids whose rows were deleted. Emits nothing. Callers hold
// operation_lock.
// `whole` lists every row and the whole audio folder (the maintenance timer, the command, a changed setting);
// `changes` finds the same clean-up and deletions from what changed since the last pass (the dictation's stop),
// with a cost that does not grow with the history while nothing is due.
enum class RetentionScan : std::uint8_t { whole, changes };
Result<std::vector<std::string>> run_retention_pass(session::AppContext& ctx,
                                                    RetentionScan scan = RetentionScan::whole);

}  // namespace murmia::app_history
