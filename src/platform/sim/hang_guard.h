// How long a test probe waits for something that is sure to come before it calls the wait hung: the platform's
// one test hang guard, in the milliseconds the probes count in.
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace murmia::platform::sim {

inline constexpr std::chrono::milliseconds hang_guard =
    std::chrono::duration_cast<std::chrono::milliseconds>(default_test_hang_guard);

}  // namespace murmia::platform::sim
