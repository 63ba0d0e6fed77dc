/*
 * Reads and changes windows through the ordinary desktop calls, and hands scripted failures and
 * subclass counts to the detail controls. The cross-thread send is the one member that needs the
 * caller's loop to keep turning.
 */
#include "platform/testing/window_probe.h"

#include <chrono>
#include <future>

#include "platform/clock.h"
#include "platform/detail/desktop_controls.h"
#include "platform/detail/webview_backend.h"
#include "platform/test_desk.h"

namespace murmia::platform::probes {

WindowState Windows::state(Hwnd window) {
  return WindowState{.visible = is_window_visible(window),
                     .minimized = is_iconic(window),
                     .maximized = is_zoomed(window),
                     .skip_taskbar = skips_taskbar(window),
                     .focused = is_window(window) && get_foreground_window() == window};
}

void Windows::set_state(Hwnd window, WindowState state) {
  // One show command is chosen by precedence: hidden wins over minimized, and minimized over
  // maximized.
  if (!state.visible) {
    show_window(window, ShowCommand::hide);
  } else if (state.minimized) {
    show_window(window, ShowCommand::minimize);
  } else if (state.maximized) {
    show_window(window, ShowCommand::maximize);
  } else {
    // Leaving the minimized or maximized state needs a restore first; showing without activation
    // alone would keep it.
    if (is_iconic(window) || is_zoomed(window)) show_window(window, ShowCommand::restore);
    show_window(window, ShowCommand::show_no_activate);
  }
  set_skip_taskbar(window, state.skip_taskbar);
  // Runs last, after the window has its final visibility. A false value does not take the
  // foreground away.
  if (state.focused) set_foreground_window(window);
}

void Windows::fail(Hwnd window, std::string operation, std::string text) {
  detail::script_webview_operation_failure(window, std::move(operation), std::move(text));
}

void Windows::reset() { detail::clear_webview_operation_failures(); }

void Windows::set_foreground(Hwnd window) {
  if (window == 0) {
    window = test_desk::create_foreign_window("Another program", "Edit", 4243, 778);
  }
  set_foreground_window(window);
}

std::size_t Windows::subclass_count(Hwnd window) { return detail::subclass_count(window); }

LResult Windows::send_from_other_thread(MainLoop& loop, Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  // The send blocks its thread until the window's thread answers, so waiting on the future without
  // pumping would deadlock.
  auto result = std::async(std::launch::async, [=] { return send_message(window, msg, wparam, lparam); });
  const auto answered = [&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  while (!answered()) loop.pump_until(answered, sys_clock().now() + std::chrono::milliseconds(50));
  return result.get();
}

}  // namespace murmia::platform::probes
