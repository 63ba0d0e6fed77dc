// The tray icon builder's settings, the same for every backend; build() and the icon itself are the backend's.
#include "platform/tray_icon.h"

namespace murmia::platform {

std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) { return Menu{std::move(items)}; }

TrayIconBuilder& TrayIconBuilder::icon(std::vector<std::uint8_t> rgba) {
  icon_ = std::move(rgba);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
  tooltip_ = std::move(text);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on) {
  menu_on_left_click_ = on;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(TrayMenuHandler handler) {
  on_menu_ = std::move(handler);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconHandler handler) {
  on_icon_ = std::move(handler);
  return *this;
}

}  // namespace murmia::platform
