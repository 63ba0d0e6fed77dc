// The three places update runs come from: the commands check_for_updates and install_update (main window only,
// run as runtime tasks by the dispatcher) and the periodic task, which installs newer releases by itself while
// automatic updates are on. An installed update records exit_intent{update_restart} and begins the coordinated
// restart.
#pragma once

#include <chrono>
#include <string>

#include "core/app_error.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "updates/run/update_run.h"

namespace murmia::updates {

inline constexpr std::chrono::seconds update_check_first_wait{15};
inline constexpr std::chrono::seconds update_check_setting_off_wait{120};
inline constexpr std::chrono::seconds update_check_after_none_wait{21'600};
inline constexpr std::chrono::seconds update_check_retry_wait{120};

// The outcome's text as a JSON string: "\"available\"".
std::string update_outcome_json(UpdateOutcome outcome);

// check_for_updates: a manual run that only reports. Never an error: a failed run answers "failed".
Result<std::string> check_for_updates(const platform::AppHandle& app);
// install_update: a manual installing run; an installed update restarts the program before the answer is sent.
Result<std::string> install_update(const platform::AppHandle& app);

// The periodic task's body: 15 s after its start the first look at autoUpdateEnabled, then a look every 120 s
// while it is off; with it on an installing run, and the next look 21,600 s after none or 120 s after any other
// outcome. Ends after an installed update has begun the restart, or when `stop` fires.
void run_update_check_loop(const platform::AppHandle& app, const platform::CancelSignal* stop = nullptr);
// Starts the periodic task on the process runtime and returns at once; the task runs detached.
void spawn_update_check_loop(platform::AppHandle app);

}  // namespace murmia::updates
