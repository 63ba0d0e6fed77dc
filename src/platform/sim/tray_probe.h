// Test controls of the in-process notification-area icon: what it shows, the pointer events and menu choices
// the desktop would deliver, and planted failures.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_icon.h"

namespace murmia::platform {

namespace sim {
struct TrayView {
  std::string tooltip;
  std::vector<MenuItem> items;
  bool menu_on_left_click = true;
  int menu_opened = 0;  // times a click opened the menu
};
std::optional<TrayView> read_tray(const AppHandle& app, std::string_view id);
// Delivers a pointer event as the desktop would: on the main thread, after the handler the right click opens
// the menu (and a left click too when the icon asks for it). False without such an icon.
bool send_tray_event(const AppHandle& app, std::string_view id, TrayIconEvent event);
// Chooses a menu entry; false without such an icon or entry.
bool choose_tray_item(const AppHandle& app, std::string_view id, std::string_view item_id);
// The next build, set_menu or item creation fails with `text`.
enum class TrayFault : std::uint8_t { build, set_menu, item };
void fail_next_tray(TrayFault fault, std::string text);
}  // namespace sim

}  // namespace murmia::platform
