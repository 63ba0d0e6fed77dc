// Test controls of the pointer and the windows' client areas. The program never includes this.
#pragma once

#include <string>

#include "platform/window_geometry.h"

namespace murmia::platform::sim {

class Pointer {
 public:
  static void set_scale_factor(Hwnd window, double scale);
  // Every later scale query of the window fails with `text`, until reset.
  static void fail_scale_factor(Hwnd window, std::string text);
  // The named query ("GetCursorPos", "ScreenToClient", "GetRect") fails until reset.
  static void fail(std::string query);
  // Cursor at (0, 0), no client areas, scale 1, no failures.
  static void reset();
};

}  // namespace murmia::platform::sim
