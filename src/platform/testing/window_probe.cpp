#include "platform/testing/window_probe.h"

#include "platform/detail/webview_backend.h"

namespace murmia::platform::probes {

WindowState Windows::state(Hwnd window) {
  return WindowState{.visible = is_window_visible(window),
                     .minimized = is_iconic(window),
                     .maximized = is_zoomed(window),
                     .skip_taskbar = skips_taskbar(window),
                     .focused = is_window(window) && get_foreground_window() == window};
}

void Windows::set_state(Hwnd window, WindowState state) {
  if (!state.visible) {
    show_window(window, ShowCommand::hide);
  } else if (state.minimized) {
    show_window(window, ShowCommand::minimize);
  } else if (state.maximized) {
    show_window(window, ShowCommand::maximize);
  } else {
    if (is_iconic(window) || is_zoomed(window)) show_window(window, ShowCommand::restore);
    show_window(window, ShowCommand::show_no_activate);
  }
  set_skip_taskbar(window, state.skip_taskbar);
  if (state.focused) set_foreground_window(window);
}

void Windows::fail(Hwnd window, std::string operation, std::string text) {
  detail::script_webview_operation_failure(window, std::move(operation), std::move(text));
}

void Windows::reset() { detail::clear_webview_operation_failures(); }

}  // namespace murmia::platform::probes
