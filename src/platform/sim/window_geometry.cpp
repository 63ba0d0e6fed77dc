/*
 * Answers questions about monitors, cursor, window rectangles, titles and scale from one table
 * shared by the whole process, which the setters and test controls fill. One mutex guards the
 * table; helpers ending in _locked expect the caller to hold it, and must not be replaced by the
 * public functions, which would lock it twice. What was not set is derived: the client area from
 * the window's rectangle, the scale from the nearest monitor. Most window functions ask is_window
 * before they take the lock.
 */
#include "platform/window_geometry.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "platform/sim/monitor_probe.h"
#include "platform/sim/pointer_probe.h"
#include "platform/window_size_message.h"

namespace murmia::platform {
namespace {

// A client area in screen coordinates: origin is where its top left corner lies on the desktop.
struct Area {
  Point origin;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One monitor at scale 1.0 whose work area ends 40 pixels above its lower edge.
const std::vector<sim::Monitor> default_monitors{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, false}};
constexpr Point default_cursor{960, 540};

struct Geometry {
  std::mutex mutex;
  std::vector<sim::Monitor> monitors = default_monitors;
  std::optional<Point> cursor = default_cursor;
  std::map<Hwnd, Rect> rects;
  std::map<Hwnd, std::string> titles;
  std::map<Hwnd, Area> areas;
  std::map<Hwnd, double> scales;
  // Looked at before scales, so a planted failure wins over a scale set for the same window.
  std::map<Hwnd, std::string> scale_failures;
  // The names looked up are "GetCursorPos", "ScreenToClient" and "GetRect"; other names have no
  // effect.
  std::set<std::string, std::less<>> failing;
};

Geometry& geometry() {
  static Geometry* g = new Geometry();  // windows may still be asked about while statics go away
  return *g;
}

// Squared distance from the point to the nearest pixel of the rectangle, 0 inside. Right and
// bottom lie just outside, hence the + 1: with right = 1920, x = 1919 gives dx 0 and x = 1920
// gives dx 1.
std::int64_t distance_to(const Rect& r, Point p) {
  const std::int64_t dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
  const std::int64_t dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

Hmonitor nearest_locked(const Geometry& g, Point p) {
  Hmonitor best = 0;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < g.monitors.size(); ++i) {
    const std::int64_t d = distance_to(g.monitors[i].area, p);
    if (d < best_distance) {
      best_distance = d;
      // A monitor's handle is its position in the list plus one, which leaves 0 to mean that there
      // are no monitors. The strict comparison above gives a tie to the earlier monitor.
      best = i + 1;
    }
  }
  return best;
}

// The window's centre decides: one reaching from x = 1800 to 2200 counts as at x = 2000. A window
// without a stored rectangle is taken to be at 0,0.
Hmonitor monitor_from_window_locked(const Geometry& g, Hwnd window) {
  auto found = g.rects.find(window);
  Point centre{0, 0};
  if (found != g.rects.end()) {
    centre = {found->second.left + (found->second.right - found->second.left) / 2,
              found->second.top + (found->second.bottom - found->second.top) / 2};
  }
  return nearest_locked(g, centre);
}

// An area set by hand wins and does not follow later moves of the window. Otherwise the whole
// rectangle serves as client area, with no frame taken off; with neither, the area is empty.
Area client_area_locked(const Geometry& g, Hwnd window) {
  if (auto it = g.areas.find(window); it != g.areas.end()) return it->second;
  if (auto it = g.rects.find(window); it != g.rects.end()) {
    const Rect& r = it->second;
    return Area{{r.left, r.top}, r.right - r.left, r.bottom - r.top};
  }
  return {};
}

}  // namespace

Hmonitor monitor_from_window(Hwnd window) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  return monitor_from_window_locked(g, window);
}

Hmonitor monitor_from_point(Point point) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  return nearest_locked(g, point);
}

std::optional<Rect> get_monitor_work_area(Hmonitor monitor) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  // The range test must come before the index: handle 0 would wrap round, and a handle from a
  // longer, earlier list would reach past the end.
  if (monitor == 0 || monitor > g.monitors.size() || g.monitors[monitor - 1].info_fails) return std::nullopt;
  return g.monitors[monitor - 1].work;
}

std::optional<std::uint32_t> get_dpi_for_monitor(Hmonitor monitor) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  if (monitor == 0 || monitor > g.monitors.size()) return std::nullopt;
  // Scale 1.0 is 96 dpi and 1.5 is 144; rounding matters for steps such as 1.1, where 105.6
  // becomes 106 and not 105.
  return static_cast<std::uint32_t>(std::lround(g.monitors[monitor - 1].scale * 96));
}

std::optional<Point> get_cursor_pos() {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  if (g.failing.contains("GetCursorPos")) return std::nullopt;
  return g.cursor;
}

std::optional<Rect> get_window_rect(Hwnd window) {
  if (!is_window(window)) return std::nullopt;
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  auto found = g.rects.find(window);
  if (found == g.rects.end()) return std::nullopt;
  return found->second;
}

bool set_window_rect(Hwnd window, Rect rect) {
  if (!is_window(window)) return false;
  Geometry& g = geometry();
  bool resized = false;
  {
    std::lock_guard lock(g.mutex);
    auto found = g.rects.find(window);
    // Compares sizes, not positions: going from 0,0,800,600 to 100,50,900,650 stays 800 by 600 and
    // sends no message. A first rectangle always counts as a new size.
    resized = found == g.rects.end() || found->second.right - found->second.left != rect.right - rect.left ||
              found->second.bottom - found->second.top != rect.bottom - rect.top;
    g.rects[window] = rect;
  }
  // A new size reaches the window as WM_SIZE, as on the desktop.
  if (resized) {
    // Done after the lock is released, so that code reached from here can ask for geometry without
    // deadlock. The message carries 0 in place of the size; a receiver has to query it.
    const WParam kind = is_iconic(window)   ? size_kind::minimized
                        : is_zoomed(window) ? size_kind::maximized
                                            : size_kind::restored;
    (void)post_message(window, wm::size, kind, 0);
  }
  return true;
}

bool set_window_text(Hwnd window, std::string_view text) {
  if (!is_window(window)) return false;
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.titles[window] = std::string(text);
  return true;
}

// Does not ask whether the window still exists: a stored title outlives its window, and an unknown
// handle gives an empty text.
std::string get_window_text(Hwnd window) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  auto found = g.titles.find(window);
  return found == g.titles.end() ? std::string() : found->second;
}

std::optional<Point> screen_to_client(Hwnd window, Point point) {
  if (!is_window(window)) return std::nullopt;
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  if (g.failing.contains("ScreenToClient")) return std::nullopt;
  const Area area = client_area_locked(g, window);
  // A plain shift without scaling: with the origin at 100,50 the screen point 130,90 becomes
  // 30,40. Points left of or above the area come out negative.
  return Point{point.x - area.origin.x, point.y - area.origin.y};
}

std::optional<Rect> get_client_rect(Hwnd window) {
  if (!is_window(window)) return std::nullopt;
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  if (g.failing.contains("GetRect")) return std::nullopt;
  const Area area = client_area_locked(g, window);
  return Rect{0, 0, area.width, area.height};
}

// Tries a planted failure first, then a scale set for the window, then the nearest monitor's
// scale, and 1.0 when there are no monitors.
std::expected<double, std::string> window_scale_factor(Hwnd window) {
  if (!is_window(window)) return std::unexpected(std::string("window not found"));
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  if (auto it = g.scale_failures.find(window); it != g.scale_failures.end()) return std::unexpected(it->second);
  if (auto it = g.scales.find(window); it != g.scales.end()) return it->second;
  const Hmonitor monitor = monitor_from_window_locked(g, window);
  if (monitor == 0 || monitor > g.monitors.size()) return 1.0;
  return g.monitors[monitor - 1].scale;
}

void set_client_area(Hwnd window, Point origin, std::int32_t width, std::int32_t height) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.areas[window] = Area{origin, width, height};
}

void set_cursor_pos(Point point) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.cursor = point;
}

namespace sim {

// Handles are list positions, so those obtained earlier now refer to the new list or to nothing.
void set_monitors(std::vector<Monitor> monitors) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.monitors = std::move(monitors);
}

// Without a point, get_cursor_pos answers nothing, just as when its failure is planted.
void set_cursor(std::optional<Point> point) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.cursor = point;
}

void Pointer::set_scale_factor(Hwnd window, double scale) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.scales[window] = scale;
}

void Pointer::fail_scale_factor(Hwnd window, std::string text) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.scale_failures[window] = std::move(text);
}

// The query keeps failing on every call until reset.
void Pointer::fail(std::string query) {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.failing.insert(std::move(query));
}

// Monitors, window rectangles and titles stay as they are. The cursor goes to 0,0, not to the
// 960,540 it starts with.
void Pointer::reset() {
  Geometry& g = geometry();
  std::lock_guard lock(g.mutex);
  g.cursor = Point{0, 0};
  g.areas.clear();
  g.scales.clear();
  g.scale_failures.clear();
  g.failing.clear();
}

}  // namespace sim
}  // namespace murmia::platform
