/*
 * Creates the window through the platform layer and then sets its extended styles. The destructor
 * shares destroy, whose is_window check lets an earlier explicit call pass quietly.
 */
#include "support/layered_window.h"

#include "platform/gdi.h"

namespace murmia::testing {

LayeredWindow::LayeredWindow() {
  hwnd_ = platform::create_window("Layered test window", "MurmiaLayeredTest", false);
  (void)platform::set_window_ex_style(
      hwnd_, platform::ws_ex::layered | platform::ws_ex::tool_window | platform::ws_ex::no_activate);
}

LayeredWindow::~LayeredWindow() { destroy(); }

void LayeredWindow::destroy() {
  if (hwnd_ != 0 && platform::is_window(hwnd_)) platform::destroy_window(hwnd_);
}

}  // namespace murmia::testing
