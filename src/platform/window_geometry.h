// Where windows are and where the pointer is: monitors with their work areas, the windows' titles and outer
// rectangles, their client areas, the mouse pointer (GetCursorPos, ScreenToClient, GetRect), and the
// framework's scale factor of a window (physical pixels per page pixel). All in physical pixels. The simulated
// desktop has one 1920×1080 monitor (work area 1920×1040) at scale 1 and the pointer at its centre until a test or
// the control endpoint changes them; a test scripts the pointer queries and the scale through
// platform/testing/pointer_probe.h on every backend.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace murmia::platform {

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
using Hmonitor = std::uintptr_t;  // 0: none

// The monitor nearest to the window (by its rectangle's centre) or to the point; 0 without monitors.
Hmonitor monitor_from_window(Hwnd window);
Hmonitor monitor_from_point(Point point);
// rcWork of the monitor; none for an unknown monitor (GetMonitorInfoW failing).
std::optional<Rect> get_monitor_work_area(Hmonitor monitor);
// None when the pointer position cannot be read.
std::optional<Point> get_cursor_pos();
// GetDpiForMonitor(MDT_EFFECTIVE_DPI): dpiX of the monitor (its scale × 96); none for an unknown monitor.
std::optional<std::uint32_t> get_dpi_for_monitor(Hmonitor monitor);

std::optional<Rect> get_window_rect(Hwnd window);
bool set_window_rect(Hwnd window, Rect rect);
bool set_window_text(Hwnd window, std::string_view text);
std::string get_window_text(Hwnd window);

// The screen point in the window's client coordinates; none for a missing window or a refused query. A window's
// client area is the one the shell gave it (set_client_area), else its outer rectangle (the simulated windows
// have no frame), else empty at the screen origin.
std::optional<Point> screen_to_client(Hwnd window, Point point);
// Left and top are always 0.
std::optional<Rect> get_client_rect(Hwnd window);
// The window's scale: one set for it, else its monitor's. Fails with the framework's text, also for a missing
// window.
std::expected<double, std::string> window_scale_factor(Hwnd window);

// Gives the window its client area (screen origin and size in physical pixels).
void set_client_area(Hwnd window, Point origin, std::int32_t width, std::int32_t height);
// The cursor's screen position (the simulated pointer moves).
void set_cursor_pos(Point point);

}  // namespace murmia::platform
