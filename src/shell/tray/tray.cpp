/*
 * Puts the program's tray icon in place with a two-item menu in the interface language, and turns
 * its events into showing the main window or leaving the program. The same update function creates
 * the icon on its first successful call and swaps the menu on later ones. The item ids given there
 * are the ones the menu handler compares, so they must change together.
 */
#include "shell/tray/tray.h"

#include "app/lifecycle/app_identity.h"
#include "app/lifecycle/main_window.h"
#include "app/session/app_context.h"
#include "app/shutdown/shutdown.h"
#include "journal/runtime_journal.h"
#include "platform/webview_window.h"
#include "platform/window_geometry.h"

namespace murmia::shell {

// A saved language counts only when it is "en" or "ru"; another value, or no context yet, falls
// back to detection.
std::string effective_ui_language(const platform::AppHandle& app) {
  if (auto ctx = app.try_state<session::AppContext>()) {
    std::string language = ctx->settings().lock()->ui_language;
    if (language == "en" || language == "ru") return language;
  }
  return std::string(detect_ui_language());
}

// Every language but "en" gets the Russian labels.
std::pair<std::string, std::string> tray_labels(std::string_view language) {
  if (language == "en") return {"Open", "Quit"};
  return {"Открыть", "Выход"};
}

Result<void> update_tray_menu_labels(const platform::AppHandle& app) {
  auto [open_label, quit_label] = tray_labels(effective_ui_language(app));
  auto open = platform::make_menu_item("open", open_label, true);
  if (!open) return std::unexpected(storage_failed(open.error()));
  auto quit = platform::make_menu_item("quit", quit_label, true);
  if (!quit) return std::unexpected(storage_failed(quit.error()));
  // The menu is complete before the icon is touched, so a failure up to here leaves an existing
  // icon with its old labels.
  auto menu = platform::make_menu({*open, *quit});
  if (!menu) return std::unexpected(storage_failed(menu.error()));
  if (auto icon = platform::tray_by_id(app, tray_icon_id)) {
    if (auto set = icon->set_menu(std::move(*menu)); !set) return std::unexpected(storage_failed(set.error()));
    apply_display_name(app);
    return {};
  }
  // Needed only to create the icon; a relabelling has returned above and works without the image.
  auto image = app.try_state<TrayIconImage>();
  if (!image || image->rgba.empty()) return std::unexpected(storage_failed("missing tray icon"));
  auto built = platform::TrayIconBuilder(std::string(tray_icon_id))
                   .icon(image->rgba)
                   .tooltip(lifecycle::load_app_identity().name)
                   .menu(std::move(*menu))
                   .show_menu_on_left_click(false)
                   .on_menu_event(on_tray_menu_event)
                   .on_tray_icon_event(on_tray_icon_event)
                   .build(app);
  if (!built) return std::unexpected(storage_failed(built.error()));
  apply_display_name(app);
  return {};
}

void apply_display_name(const platform::AppHandle& app) {
  const std::string& name = lifecycle::load_app_identity().name;
  if (auto window = platform::get_webview_window(app, lifecycle::main_window_label)) {
    if (auto hwnd = window->hwnd()) platform::set_window_text(*hwnd, name);
  }
  // The result is dropped, so a failed tooltip does not fail the menu update.
  if (auto icon = platform::tray_by_id(app, tray_icon_id)) (void)icon->set_tooltip(name);
}

void on_tray_menu_event(const platform::AppHandle& app, std::string_view item_id) {
  if (item_id == "open") {
    lifecycle::show_main_window(app);
  } else if (item_id == "quit") {
    // Recorded before the exit begins, so the journal gets the reason ahead of any shutdown step.
    journal::journal_record(journal::events::ExitIntent{journal::ExitIntentReason::tray_quit});
    shutdown::begin_app_exit(app, session::ExitRequest::exit, 0);
  }
}

void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
  // A press and its release arrive as separate states; acting on the release alone shows the
  // window once per click.
  if (event.kind == platform::TrayIconEvent::Kind::click && event.button == platform::MouseButton::left &&
      event.state == platform::MouseButtonState::up) {
    lifecycle::show_main_window(app);
  }
}

}  // namespace murmia::shell
