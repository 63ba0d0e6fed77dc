/*
 * Finds the window anew by its label on each call and stores no handle, so a window that has gone
 * makes hiding a no-op and leaves showing with just its navigation event.
 */
#include "app/lifecycle/main_window.h"

#include "journal/runtime_journal.h"

namespace murmia::lifecycle {

std::optional<platform::WebviewWindow> get_main_window(const platform::AppHandle& app) {
  return platform::get_webview_window(app, main_window_label);
}

void show_main_window(const platform::AppHandle& app) {
  if (auto window = get_main_window(app)) {
    (void)window->set_skip_taskbar(false);
    (void)window->unminimize();
    // Taken before the focus call, so the journal tells whether the window was shown and not
    // whether it got the focus.
    const bool shown = window->show().has_value();
    (void)window->set_focus();
    journal::journal_record(journal::events::MainWindowShown{shown});
  }
  (void)app.emit(navigate_event, R"("history")");
}

void hide_main_window(const platform::AppHandle& app) {
  auto window = get_main_window(app);
  if (!window) return;
  const bool hidden = window->hide().has_value();
  const bool taskbar_hidden = window->set_skip_taskbar(true).has_value();
  journal::journal_record(journal::events::MainWindowHideResult{hidden, taskbar_hidden});
}

}  // namespace murmia::lifecycle
