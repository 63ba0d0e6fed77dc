// The tests' hang guard (platform/clock.h) in the milliseconds the probes count in. It only ends a wait that
// would otherwise never end: it is no measure of speed.
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace murmia::platform::probes {

inline constexpr std::chrono::milliseconds hang_guard =
    std::chrono::duration_cast<std::chrono::milliseconds>(default_test_hang_guard);

}  // namespace murmia::platform::probes
