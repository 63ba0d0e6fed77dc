// The pointer queries and the windows' scale as a test scripts them, on every backend: the simulated pointer
// answers from its own state; on Windows the backend's queries answer what a test scripted before they ask the
// system (nothing is scripted outside the tests: a query then only looks at a flag). The program never includes
// this.
#pragma once

#include <string>

#include "platform/desktop.h"

namespace murmia::platform::probes {

class PointerScript {
 public:
  // The window's scale factor (physical pixels per page pixel) is `scale`, until reset.
  static void set_scale_factor(Hwnd window, double scale);
  // The named query ("GetCursorPos", "ScreenToClient", "GetRect") fails, until reset.
  static void fail(std::string query);
  // Forgets every scripted scale and failure; the simulated pointer also goes back to (0, 0) and forgets the
  // client areas the shell gave.
  static void reset();
};

}  // namespace murmia::platform::probes
