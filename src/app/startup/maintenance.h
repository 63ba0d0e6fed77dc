// The housekeeping of the whole run, on two timers of the installed clock: every second the queued usage records
// are stored and a waiting exit is completed; every ten minutes cancelled recordings are cleaned up again, the
// queue drained, old usage statistics pruned and, when nothing else goes on, the retention policy applied. No
// failure of a duty ends the task.
#pragma once

#include <chrono>
#include <cstddef>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace murmia::startup {

inline constexpr std::chrono::seconds maintenance_fast_period{1};
inline constexpr std::chrono::seconds maintenance_slow_period{600};
// Entries stored per drain; once the exit began the queue is worked off in one go.
inline constexpr std::size_t usage_drain_batch = 8;
inline constexpr std::size_t usage_drain_exit_batch = 256;

// Stores queued usage records front first, a bounded batch per call; true when one was stored. A record the
// database refuses for good (a constraint, a type mismatch, refused input) is dropped with an error naming its
// key, so it cannot hold back the records behind it; any other failure keeps it at the front and ends the call.
bool drain_compare_usage_queue(session::AppContext& ctx);
// True for a storing failure that no retry can mend.
bool usage_write_failed_for_good(const AppError& error);

void maintenance_fast_tick(const platform::AppHandle& app, session::AppContext& ctx);
void maintenance_slow_tick(const platform::AppHandle& app, session::AppContext& ctx);

// The task body: both ticks at once, then on their periods; missed ticks fire back to back. Returns only when
// `stop` fires (the runtime's abort signal of the task).
void run_maintenance_loop(const platform::AppHandle& app, const platform::CancelSignal& stop);
// Starts the task on the process runtime and returns at once; the handle is dropped, the task runs detached.
void spawn_maintenance_loop(platform::AppHandle app);

}  // namespace murmia::startup
