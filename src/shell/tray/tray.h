// The notification-area icon "main" with its two-entry menu ("Open", "Quit" or their Russian forms) in the user's
// interface language, the display name on the main window and the icon, and what a click or a choice does.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "platform/app.h"
#include "platform/tray_icon.h"

namespace murmia::shell {

inline constexpr std::string_view tray_icon_id = "main";

// The effective language: uiLanguage when it is "en" or "ru", else (and without a context) the system's.
std::string effective_ui_language(const platform::AppHandle& app);
// "Open" and "Quit" for "en", the Russian labels for anything else.
std::pair<std::string, std::string> tray_labels(std::string_view language);

// Builds a fresh menu and installs it on the icon, or creates the icon; every failure is StorageFailed.
Result<void> update_tray_menu_labels(const platform::AppHandle& app);
// Title of "main" and tooltip of the icon; each skipped when missing, failures ignored.
void apply_display_name(const platform::AppHandle& app);

void on_tray_menu_event(const platform::AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event);

// The default window icon the tray shows, as the set-up found it (empty: none).
struct TrayIconImage {
  std::vector<std::uint8_t> rgba;
};

}  // namespace murmia::shell
