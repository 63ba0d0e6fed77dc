// How long a test probe waits for something that is sure to come before it calls the wait hung. It only ends a
// wait that would otherwise never end: it is no measure of speed, so it is minutes, enough for a machine that
// runs the whole suite on two loaded cores.
#pragma once

#include <chrono>

namespace murmia::platform::sim {

inline constexpr std::chrono::milliseconds hang_guard = std::chrono::minutes(3);

}  // namespace murmia::platform::sim
