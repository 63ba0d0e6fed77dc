/*
 * Passes each call unchanged to its namesake in detail, so callers need not include the thread
 * wrapper's internal header themselves.
 */
#include "platform/testing/thread_probe.h"

#include "platform/detail/thread_controls.h"

namespace murmia::platform::probes {

void fail_next_spawn(int errno_value) { detail::fail_next_spawn(errno_value); }

void fail_next_spawn_on_this_thread(int errno_value) { detail::fail_next_spawn_on_this_thread(errno_value); }

bool wait_for_spawned_threads(std::chrono::milliseconds limit) { return detail::wait_for_spawned_threads(limit); }

}  // namespace murmia::platform::probes
