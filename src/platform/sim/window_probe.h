// Test controls of the framework's windows. The program never includes this.
#pragma once

#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace murmia::platform::sim {

class Windows {
 public:
  // Every later call of `operation` ("show", "hide", "unminimize", "minimize", "set_focus", "set_skip_taskbar",
  // "toggle_maximize", "is_maximized", "close", "hwnd") on the window fails with `text`, until reset.
  static void fail(Hwnd window, std::string operation, std::string text);
  static void reset();
};

}  // namespace murmia::platform::sim
