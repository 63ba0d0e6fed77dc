// Test controls of the thread wrapper. The program never includes this.
#pragma once

#include <chrono>

#include "platform/testing/hang_guard.h"

namespace murmia::platform::probes {

// The next spawn fails with `errno_value`, once.
void fail_next_spawn(int errno_value);
// The next spawn made by the calling thread fails with `errno_value`, once; spawns from other threads are not
// touched, so a thread the system starts meanwhile cannot take the failure meant for this one.
void fail_next_spawn_on_this_thread(int errno_value);
// Waits (in real time, at most `limit`) until every thread started by spawn so far has returned from its body and
// dropped what it held, a runtime pool's worker waiting idle for a job excepted; answers whether they all did.
bool wait_for_spawned_threads(std::chrono::milliseconds limit);

}  // namespace murmia::platform::probes
