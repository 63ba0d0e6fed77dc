// Where windows are: monitors with their work areas, the mouse pointer, the windows' titles and outer rectangles,
// all in physical pixels. The simulated desktop has one 1920×1080 monitor (work area 1920×1040) and the pointer
// at its centre until a test or the control endpoint changes them.
#pragma once

#include <cstdint>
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
};
using Hmonitor = std::uintptr_t;  // 0: none

// The root of a window's owner chain (GetAncestor GA_ROOT); top-level windows are their own root.
Hwnd get_ancestor_root(Hwnd window);
// The monitor nearest to the window (by its rectangle's centre) or to the point; 0 without monitors.
Hmonitor monitor_from_window(Hwnd window);
Hmonitor monitor_from_point(Point point);
// rcWork of the monitor; none for an unknown monitor (GetMonitorInfoW failing).
std::optional<Rect> get_monitor_work_area(Hmonitor monitor);
// None when the pointer position cannot be read.
std::optional<Point> get_cursor_pos();

std::optional<Rect> get_window_rect(Hwnd window);
bool set_window_rect(Hwnd window, Rect rect);
bool set_window_text(Hwnd window, std::string_view text);
std::string get_window_text(Hwnd window);
// The window's scale (physical pixels per logical one): its monitor's.
double window_scale_factor(Hwnd window);

namespace sim {
struct Monitor {
  Rect area;
  Rect work;
  double scale = 1.0;
  bool info_fails = false;  // GetMonitorInfoW fails for it
};
void set_monitors(std::vector<Monitor> monitors);
void set_cursor(std::optional<Point> point);
}  // namespace sim

}  // namespace murmia::platform
