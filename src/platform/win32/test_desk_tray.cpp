// The test desk's notification-area icon on Windows, answered from the real icon: its tooltip and menu as the
// backend holds them, pointer events delivered as the shell's callback messages, and menu choices as the WM_COMMAND
// a chosen popup entry sends. On the icon's own thread a message is handled at once (SendMessageW); from another
// thread it is posted to that thread's queue, as the shell's are.
#include <windows.h>

#include "platform/test_desk.h"
#include "platform/win32/tray_state.h"

namespace murmia::platform::test_desk {
namespace {

bool deliver(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    SendMessageW(window, message, wparam, lparam);
    return true;
  }
  return PostMessageW(window, message, wparam, lparam) != FALSE;
}

UINT button_message(MouseButton button, UINT left, UINT right, UINT middle) {
  switch (button) {
    case MouseButton::right:
      return right;
    case MouseButton::middle:
      return middle;
    case MouseButton::left:
    default:
      return left;
  }
}

// The callback messages the shell sends for the event, in its order.
std::vector<UINT> shell_messages(const TrayIconEvent& event, bool version_4) {
  using Kind = TrayIconEvent::Kind;
  switch (event.kind) {
    case Kind::click:
      if (event.state == MouseButtonState::down) {
        return {button_message(event.button, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN)};
      }
      if (!version_4) return {button_message(event.button, WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP)};
      if (event.button == MouseButton::right) return {WM_RBUTTONUP, WM_CONTEXTMENU};
      if (event.button == MouseButton::left) return {WM_LBUTTONUP, NIN_SELECT};
      return {WM_MBUTTONUP};
    case Kind::double_click:
      return {button_message(event.button, WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK)};
    case Kind::enter:
      return {NIN_POPUPOPEN};
    case Kind::move:
      return {WM_MOUSEMOVE};
    case Kind::leave:
      return {NIN_POPUPCLOSE};
  }
  return {};
}

}  // namespace

std::optional<TrayView> read_tray(const AppHandle& app, std::string_view id) {
  auto icon = win32::find_tray_icon(app, id);
  if (!icon) return std::nullopt;
  std::lock_guard lock(icon->mutex);
  return TrayView{icon->tooltip, icon->items, icon->menu_on_left_click, icon->menu_opened};
}

bool send_tray_event(const AppHandle& app, std::string_view id, TrayIconEvent event) {
  auto icon = win32::find_tray_icon(app, id);
  if (!icon) return false;
  HWND window = nullptr;
  bool version_4 = false;
  {
    std::lock_guard lock(icon->mutex);
    window = icon->window;
    version_4 = icon->version_4;
    // A menu this event opens is closed again as soon as it shows: no one is there to click it away.
    const bool opens =
        event.kind == TrayIconEvent::Kind::click && event.state == MouseButtonState::up &&
        (event.button == MouseButton::right || (event.button == MouseButton::left && icon->menu_on_left_click));
    if (opens) ++icon->close_menus;
  }
  POINT at{};
  GetCursorPos(&at);
  bool delivered = true;
  for (UINT message : shell_messages(event, version_4)) {
    const WPARAM wparam = version_4 ? MAKEWPARAM(at.x, at.y) : win32::tray_icon_uid;
    const LPARAM lparam = version_4 ? MAKELPARAM(message, win32::tray_icon_uid) : static_cast<LPARAM>(message);
    delivered = deliver(window, win32::tray_callback_message, wparam, lparam) && delivered;
  }
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    // Handled already: a request to close a menu that never opened must not close a later one.
    std::lock_guard lock(icon->mutex);
    icon->close_menus = 0;
  }
  return delivered;
}

bool choose_tray_item(const AppHandle& app, std::string_view id, std::string_view item_id) {
  auto icon = win32::find_tray_icon(app, id);
  if (!icon) return false;
  HWND window = nullptr;
  UINT command = 0;
  {
    std::lock_guard lock(icon->mutex);
    window = icon->window;
    bool enabled = false;
    for (const MenuItem& item : icon->items) enabled = enabled || (item.id == item_id && item.enabled);
    if (!enabled) return false;
    for (const auto& [number, item] : icon->commands) {
      if (item == item_id) command = number;
    }
  }
  if (command == 0) return false;
  return deliver(window, WM_COMMAND, MAKEWPARAM(command, 0), 0);
}

void fail_next_tray_build(std::string text) { win32::fail_next_tray_build(std::move(text)); }

}  // namespace murmia::platform::test_desk
