// The notification-area icon and its menu. On Windows it is the shell's icon (Shell_NotifyIconW) with a popup menu,
// owned by a hidden window of the thread that builds it (the main thread); Linux has no such area here, so there
// the icon lives in the process: its tooltip, menu and the clicks a test or the control endpoint sends are state
// that can be read. Handlers run on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace murmia::platform {

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

// Each may fail with the framework's text (a test fault).
std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string label, bool enabled);
std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items);

enum class MouseButton : std::uint8_t { left, right, middle };
enum class MouseButtonState : std::uint8_t { up, down };

struct TrayIconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  MouseButtonState state = MouseButtonState::up;
};

using TrayMenuHandler = std::function<void(const AppHandle&, std::string_view item_id)>;
using TrayIconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

class TrayIcon {
 public:
  TrayIcon(AppHandle app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  std::expected<void, std::string> set_menu(Menu menu) const;
  std::expected<void, std::string> set_tooltip(std::string tooltip) const;

 private:
  AppHandle app_;
  std::string id_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
  // The image: a square icon's RGBA bytes (side × side × 4), or a PNG file's bytes.
  TrayIconBuilder& icon(std::vector<std::uint8_t> rgba);
  TrayIconBuilder& tooltip(std::string text);
  TrayIconBuilder& menu(Menu menu);
  TrayIconBuilder& show_menu_on_left_click(bool on);
  TrayIconBuilder& on_menu_event(TrayMenuHandler handler);
  TrayIconBuilder& on_tray_icon_event(TrayIconHandler handler);
  std::expected<TrayIcon, std::string> build(const AppHandle& app);

 private:
  std::string id_;
  std::vector<std::uint8_t> icon_;
  std::string tooltip_;
  Menu menu_;
  bool menu_on_left_click_ = true;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
};

std::optional<TrayIcon> tray_by_id(const AppHandle& app, std::string_view id);

}  // namespace murmia::platform
