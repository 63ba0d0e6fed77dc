// The monitors and the pointer as a test sets them on the simulated desktop.
#include "platform/sim/monitor_probe.h"

#include <utility>

namespace murmia::platform {

namespace probes {

bool Monitors::set(std::vector<Monitor> monitors) {
  sim::set_monitors(std::move(monitors));
  return true;
}

bool Monitors::set_cursor(std::optional<Point> point) {
  sim::set_cursor(point);
  return true;
}

void Monitors::reset() { sim::set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, false}}); }

}  // namespace probes
}  // namespace murmia::platform
