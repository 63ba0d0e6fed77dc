// Test controls of the simulated desktop. The program never includes this.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/desktop.h"

namespace murmia::platform::sim {

struct WindowSpec {
  std::string title;
  std::string class_name;
  bool visible = false;
};

class Desktop {
 public:
  static Hwnd create_window(WindowSpec spec = {});
  static void destroy_window(Hwnd window);
  // Every property of the window, by name.
  static std::map<std::u16string, std::uintptr_t> properties(Hwnd window);
  // Removes every window (handles start again from the first value).
  static void reset();
};

}  // namespace murmia::platform::sim
