// Test controls of the simulated keyboard input. The program never includes this.
#pragma once

#include <string>

#include "platform/desktop.h"

namespace murmia::platform::sim {

class Keyboard {
 public:
  // The window whose control receives the input; 0 sends it nowhere (records are still accepted).
  static void focus(Hwnd window);
  // The text typed into the window's control so far.
  static std::u16string text(Hwnd window);
  static void reset();
};

}  // namespace murmia::platform::sim
