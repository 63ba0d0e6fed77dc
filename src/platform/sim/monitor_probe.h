// Test controls of the simulated monitors and the pointer position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/monitor_probe.h"
#include "platform/window_geometry.h"

namespace murmia::platform {

namespace sim {
using Monitor = probes::Monitor;
void set_monitors(std::vector<Monitor> monitors);
// None: the pointer position cannot be read.
void set_cursor(std::optional<Point> point);
}  // namespace sim

}  // namespace murmia::platform
