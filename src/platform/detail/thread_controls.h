// The spawn wrapper's test controls. Tests reach them through platform/testing/thread_probe.h; the program never
// calls them.
#pragma once

#include <chrono>

namespace murmia::platform::detail {

// The next spawn fails with `errno_value`, once.
void fail_next_spawn(int errno_value);
// The next spawn made by the calling thread fails with `errno_value`, once; spawns from other threads are not
// touched, so a thread the system starts meanwhile cannot take the failure meant for this one.
void fail_next_spawn_on_this_thread(int errno_value);
// Waits (in real time, at most `limit`) until every thread started by spawn so far has returned from its body.
bool wait_for_spawned_threads(std::chrono::milliseconds limit);

}  // namespace murmia::platform::detail
