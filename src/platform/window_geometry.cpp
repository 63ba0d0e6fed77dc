/*
 * A desktop held in memory: monitors, cursor, window rectangles and titles live in one state
 * behind one mutex, and the queries answer from it instead of asking a system. The functions in
 * sim replace the monitors and the cursor, while the window setters record what later reads
 * return. A monitor handle is its position in the list plus one, so zero can mean none, and
 * replacing the list changes what earlier handles refer to.
 */
#include "platform/window_geometry.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

namespace murmia::platform {
namespace {

struct Geometry {
  std::mutex mutex;
  std::vector<sim::Monitor> monitors{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, false}};
  std::optional<Point> cursor = Point{960, 540};
  std::map<Hwnd, Rect> rects;
  std::map<Hwnd, std::string> titles;
};

Geometry& geometry() {
  static Geometry* g = new Geometry();
  return *g;
}

std::int64_t distance_to(const Rect& r, Point p) {
  // Right and bottom edges lie outside the rectangle, hence the + 1: with an area from 0 to 1920,
  // x = 1919 is at distance 0 and x = 1920 at distance 1. Squared distances are enough for
  // comparing, and 64 bits give the squares room.
  const std::int64_t dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
  const std::int64_t dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

// The caller must hold the mutex. The answer is 0 only when there are no monitors.
Hmonitor nearest_locked(const Geometry& g, Point p) {
  Hmonitor best = 0;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < g.monitors.size(); ++i) {
    const std::int64_t d = distance_to(g.monitors[i].area, p);
    // Strictly less, so on a tie the monitor earlier in the list wins.
    if (d < best_distance) {
      best_distance = d;
      best = i + 1;
    }
  }
  return best;
}

}  // namespace

Hwnd get_ancestor_root(Hwnd window) { return is_window(window) ? window : 0; }

Hmonitor monitor_from_window(Hwnd window) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  auto found = g.rects.find(window);
  // A window that was never placed is looked up as if its centre were the origin.
  Point centre{0, 0};
  if (found != g.rects.end()) {
    centre = {found->second.left + (found->second.right - found->second.left) / 2,
              found->second.top + (found->second.bottom - found->second.top) / 2};
  }
  return nearest_locked(g, centre);
}

Hmonitor monitor_from_point(Point point) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  return nearest_locked(g, point);
}

std::optional<Rect> get_monitor_work_area(Hmonitor monitor) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  // The upper bound also catches a handle kept from a longer monitor list that has since been
  // replaced.
  if (monitor == 0 || monitor > g.monitors.size() || g.monitors[monitor - 1].info_fails) return std::nullopt;
  return g.monitors[monitor - 1].work;
}

std::optional<Point> get_cursor_pos() {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  return g.cursor;
}

std::optional<Rect> get_window_rect(Hwnd window) {
  if (!is_window(window)) return std::nullopt;
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  auto found = g.rects.find(window);
  // A window that exists but was never given a rectangle has none to report.
  if (found == g.rects.end()) return std::nullopt;
  return found->second;
}

bool set_window_rect(Hwnd window, Rect rect) {
  if (!is_window(window)) return false;
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.rects[window] = rect;
  return true;
}

bool set_window_text(Hwnd window, std::string_view text) {
  if (!is_window(window)) return false;
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.titles[window] = std::string(text);
  return true;
}

std::string get_window_text(Hwnd window) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  // The window's existence is not checked here, so a title outlives its window.
  auto found = g.titles.find(window);
  return found == g.titles.end() ? std::string() : found->second;
}

double window_scale_factor(Hwnd window) {
  // This must come before the lock: monitor_from_window takes the same mutex, which is not
  // recursive. The list can change between the two locks, so the handle is checked against it
  // again below.
  const Hmonitor monitor = monitor_from_window(window);
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  if (monitor == 0 || monitor > g.monitors.size()) return 1.0;
  return g.monitors[monitor - 1].scale;
}

namespace sim {
void set_monitors(std::vector<Monitor> monitors) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.monitors = std::move(monitors);
}
void set_cursor(std::optional<Point> point) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.cursor = point;
}
}  // namespace sim

}  // namespace murmia::platform
