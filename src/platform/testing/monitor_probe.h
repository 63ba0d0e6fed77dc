// Test controls of the monitors and the pointer's position, answered by both backends. The simulated desktop takes
// the monitors a test gives it; Windows keeps the system's own (under Wine on Xvfb one monitor at 96 DPI), so a
// case that needs other monitors cannot run there. The program never includes this.
#pragma once

#include <optional>
#include <vector>

#include "platform/window_geometry.h"

namespace murmia::platform::probes {

struct Monitor {
  Rect area;
  Rect work;
  double scale = 1.0;
  bool info_fails = false;  // GetMonitorInfoW fails for it
};

class Monitors {
 public:
  // The desktop's monitors become these, the first the primary one; false where the system's own stay (Windows).
  static bool set(std::vector<Monitor> monitors);
  // Puts the pointer at the point, or makes its position unreadable (none); false where that cannot be made (an
  // unreadable pointer on Windows).
  static bool set_cursor(std::optional<Point> point);
  // The desktop's own monitors again (the simulated one's: one 1920×1080 monitor at scale 1, work area 1920×1040).
  static void reset();
};

}  // namespace murmia::platform::probes
