// Test controls of the simulated monitors and the pointer position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_geometry.h"

namespace murmia::platform {

namespace sim {
struct Monitor {
  Rect area;
  Rect work;
  double scale = 1.0;
  bool info_fails = false;  // GetMonitorInfoW fails for it
};
void set_monitors(std::vector<Monitor> monitors);
// None: the pointer position cannot be read.
void set_cursor(std::optional<Point> point);
}  // namespace sim

}  // namespace murmia::platform
