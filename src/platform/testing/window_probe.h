// Test controls of the framework's labelled windows, answered by both backends: a window's state as the
// framework's operations leave it (read and set through the desktop's own calls, so the simulated desktop and the
// Windows one answer alike), and operations that fail as a test scripts them. The program never includes this.
#pragma once

#include <cstddef>
#include <string>

#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace murmia::platform::probes {

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool skip_taskbar = false;
  bool focused = false;  // the foreground window
};

class Windows {
 public:
  static WindowState state(Hwnd window);
  // Shows, minimises or maximises the window (without activating it) or hides it, gives or takes its taskbar
  // button, and brings it to the foreground when `focused`.
  static void set_state(Hwnd window, WindowState state);
  // Every later call of `operation` ("show", "hide", "unminimize", "minimize", "set_focus", "set_skip_taskbar",
  // "toggle_maximize", "is_maximized", "close", "hwnd") on the window fails with `text`, until reset.
  static void fail(Hwnd window, std::string operation, std::string text);
  static void reset();

  // Brings the window to the foreground; 0 brings a window of another program there instead.
  static void set_foreground(Hwnd window);
  // How many subclass procedures the window's chain holds.
  static std::size_t subclass_count(Hwnd window);
  // Sends the message from a thread of its own (so the window's thread sees a send from another thread) and
  // answers its result; the calling thread, the window's, keeps `loop` turning meanwhile.
  static LResult send_from_other_thread(MainLoop& loop, Hwnd window, Msg msg, WParam wparam, LParam lparam);
};

}  // namespace murmia::platform::probes
