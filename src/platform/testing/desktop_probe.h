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

// A window's state as the framework's operations leave it.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool skip_taskbar = false;
  bool focused = false;  // the foreground window with the keyboard focus
};

class Desktop {
 public:
  // A window owned by the calling thread.
  static Hwnd create_window(WindowSpec window_spec = {});
  // Removes the window at once, without its destroy messages.
  static void destroy_window(Hwnd window);
  static WindowState state(Hwnd window);
  static void set_state(Hwnd window, WindowState state);
  static void set_foreground(Hwnd window);
  // Every property of the window, by name.
  static std::map<std::u16string, std::uintptr_t> properties(Hwnd window);
  // How many subclass procedures the window's chain holds.
  static std::size_t subclass_count(Hwnd window);
  // Sends the message from a thread of its own (so the window's thread sees a send from another thread) and
  // answers its result.
  static LResult send_from_other_thread(Hwnd window, Msg msg, WParam wparam, LParam lparam);
  // Removes every window (handles start again from the first value).
  static void reset();
};

}  // namespace murmia::platform::sim
