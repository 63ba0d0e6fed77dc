// The page host's window commands: the title bar's commands on the desktop window behind a page (maximize state,
// minimize, maximize and restore, close, dragging), answered by the host itself as the framework would.
#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "platform/detail/webview_backend.h"
#include "platform/page_host/host.h"

namespace murmia::platform::page_host {

// Answers none for a name that is not a window command.
std::optional<IpcAnswer> HostState::window_command(Window& window, std::string_view command) {
  // The title bar works on the one window model the program's own window code uses, so a page's Close travels
  // as the desktop delivers it: WM_CLOSE through the window's subclass chain to its close request. Minimising and
  // maximising act on the window that shows the page (the browser's, where the page is not embedded).
  std::optional<Hwnd> own_window;
  if (options.window_of) own_window = options.window_of(window.label);
  std::optional<Hwnd> desktop_window;
  if (own_window) desktop_window = detail::surface_of(*own_window);
  if (command == "plugin:window|is_maximized") return framework_ok(desktop_window && is_zoomed(*desktop_window));
  if (command == "plugin:window|minimize") {
    if (desktop_window) show_window(*desktop_window, ShowCommand::minimize);
    return framework_ok(nullptr);
  }
  if (command == "plugin:window|toggle_maximize" || command == "plugin:window|internal_toggle_maximize") {
    bool maximized = false;
    if (desktop_window) {
      show_window(*desktop_window, is_zoomed(*desktop_window) ? ShowCommand::restore : ShowCommand::maximize);
      maximized = is_zoomed(*desktop_window);
    }
    (void)queue_event(window, "window://resized", maximized ? R"({"maximized":true})" : R"({"maximized":false})");
    return framework_ok(nullptr);
  }
  if (command == "plugin:window|close") {
    if (own_window) (void)post_message(*own_window, wm::close, 0, 0);
    return framework_ok(nullptr);
  }
  if (command == "plugin:window|start_dragging") return framework_ok(nullptr);
  return std::nullopt;
}

}  // namespace murmia::platform::page_host
