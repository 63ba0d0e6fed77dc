/*
 * Centres the main window in a monitor's work area and can bring it back to its configured size.
 * position_window gets the area from choose_work_area and the corner from centred_position, then
 * moves the window at its present size. reset_main_window sets the size first and calls
 * position_window last, since the centring measures the window as it stands.
 */
#include "shell/placement.h"

#include <algorithm>
#include <cmath>

#include "app/dictation/dictation_control.h"
#include "platform/webview_window.h"

namespace murmia::shell {

// Computed in 64 bits so that differences of extreme coordinates cannot overflow. A 960×680 window
// in 0,0,1920,1040 lands at 480,180; on a monitor whose left edge is -1920, x becomes -1440.
platform::Point centred_position(const platform::Rect& work, std::int32_t width, std::int32_t height) {
  const std::int64_t w = std::max<std::int64_t>(std::int64_t{work.right} - work.left, 0);
  const std::int64_t h = std::max<std::int64_t>(std::int64_t{work.bottom} - work.top, 0);
  const std::int64_t x = work.left + std::max<std::int64_t>(w - width, 0) / 2;
  const std::int64_t y = work.top + std::max<std::int64_t>(h - height, 0) / 2;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

platform::Rect choose_work_area(const platform::AppHandle& app) {
  // The program's own windows as the insertion target knows them: the main window and the overlay, which is the
  // native HUD's window while the HUD runs.
  const auto own = dictation::own_window_handles(app);
  auto is_own = [&](platform::Hwnd w) { return std::find(own.begin(), own.end(), w) != own.end(); };
  const auto cursor = platform::get_cursor_pos();
  platform::Hmonitor monitor = 0;
  const platform::Hwnd foreground = platform::get_foreground_window();
  bool from_cursor = false;
  // The root is tested as well, so a child of one of the program's own windows also counts as its
  // own. In that case the pointer decides.
  if (foreground != 0 && !is_own(foreground) && !is_own(platform::get_ancestor_root(foreground))) {
    monitor = platform::monitor_from_window(foreground);
  } else {
    from_cursor = true;
    if (cursor) monitor = platform::monitor_from_point(*cursor);
  }
  // With neither a usable foreground window nor a cursor position there is no monitor to ask
  // about, so the query is skipped.
  auto work = (from_cursor && !cursor) ? std::nullopt : platform::get_monitor_work_area(monitor);
  // A second chance for a foreground monitor whose work area could not be read.
  if (!work && cursor) work = platform::get_monitor_work_area(platform::monitor_from_point(*cursor));
  return work.value_or(fallback_work_area);
}

void position_window(const platform::AppHandle& app) {
  auto window = platform::get_webview_window(app, "main");
  if (!window) return;
  const platform::Rect work = choose_work_area(app);
  auto hwnd = window->hwnd();
  auto rect = hwnd ? platform::get_window_rect(*hwnd) : std::nullopt;
  if (!rect) return;  // the framework's own centring has nothing to centre in the simulated desktop
  const std::int32_t w = rect->right - rect->left;
  const std::int32_t h = rect->bottom - rect->top;
  const platform::Point at = centred_position(work, w, h);
  (void)platform::set_window_rect(*hwnd, {at.x, at.y, at.x + w, at.y + h});
}

Result<void> reset_main_window(const platform::AppHandle& app) {
  auto facts = app.try_state<ShellFacts>();
  const ui_config::WindowConfig* config = nullptr;
  if (facts && facts->startup) {
    for (const auto& w : facts->startup->config.windows) {
      if (w.label == "main") config = &w;
    }
  }
  if (!config) return std::unexpected(storage_failed("main window configuration missing"));
  // The finite test is needed because NaN passes both "<= 0" comparisons.
  if (!std::isfinite(config->width) || !std::isfinite(config->height) || config->width <= 0 || config->height <= 0) {
    return std::unexpected(storage_failed("main window configuration has invalid dimensions"));
  }
  auto window = platform::get_webview_window(app, "main");
  if (!window) return std::unexpected(storage_failed("main window missing"));
  // Un-maximised before the handle is measured, so the new size applies to the normal window.
  if (auto maximized = window->is_maximized(); maximized && *maximized) (void)window->toggle_maximize();
  auto hwnd = window->hwnd();
  if (!hwnd) return std::unexpected(storage_failed(hwnd.error()));
  const double scale = platform::window_scale_factor(*hwnd).value_or(1.0);
  // The configured size is in logical units: 960 at scale 1.5 becomes 1440 physical pixels.
  const auto w = static_cast<std::int32_t>(std::lround(config->width * scale));
  const auto h = static_cast<std::int32_t>(std::lround(config->height * scale));
  // Only the corner is used, and position_window replaces it, so an unreadable rectangle may stand
  // at 0,0.
  const platform::Rect old = platform::get_window_rect(*hwnd).value_or(platform::Rect{});
  if (!platform::set_window_rect(*hwnd, {old.left, old.top, old.left + w, old.top + h})) {
    return std::unexpected(storage_failed("the window could not be resized"));
  }
  position_window(app);
  return {};
}

}  // namespace murmia::shell
