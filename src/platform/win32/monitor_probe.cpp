// The monitors and the pointer as a test sets them on Windows: the system's monitors stay, the pointer moves.
#include <windows.h>

#include "platform/testing/monitor_probe.h"

namespace murmia::platform {

namespace probes {

// The system's monitors are the desktop's: they are read, never replaced.
bool Monitors::set(std::vector<Monitor>) { return false; }

bool Monitors::set_cursor(std::optional<Point> point) {
  if (!point) return false;
  return SetCursorPos(point->x, point->y) != FALSE;
}

void Monitors::reset() {}

}  // namespace probes
}  // namespace murmia::platform
