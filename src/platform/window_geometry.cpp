#include "platform/window_geometry.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/testing/pointer_probe.h"

namespace murmia::platform {
namespace {

struct Area {
  ScreenPoint origin;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct Geometry {
  std::mutex mutex;
  ScreenPoint cursor;
  std::map<Hwnd, Area> areas;
  std::map<Hwnd, double> scales;
  std::map<Hwnd, std::string> scale_failures;
  std::set<std::string, std::less<>> failing;
};

Geometry& geometry() {
  static Geometry* g = new Geometry();  // windows may still be asked about while statics go away
  return *g;
}

}  // namespace

std::optional<ScreenPoint> get_cursor_pos() {
  std::lock_guard lock(geometry().mutex);
  if (geometry().failing.contains("GetCursorPos")) return std::nullopt;
  return geometry().cursor;
}

std::optional<ScreenPoint> screen_to_client(Hwnd window, ScreenPoint point) {
  if (!is_window(window)) return std::nullopt;
  std::lock_guard lock(geometry().mutex);
  if (geometry().failing.contains("ScreenToClient")) return std::nullopt;
  Area area;
  if (auto it = geometry().areas.find(window); it != geometry().areas.end()) area = it->second;
  return ScreenPoint{point.x - area.origin.x, point.y - area.origin.y};
}

std::optional<ClientRect> get_client_rect(Hwnd window) {
  if (!is_window(window)) return std::nullopt;
  std::lock_guard lock(geometry().mutex);
  if (geometry().failing.contains("GetClientRect")) return std::nullopt;
  Area area;
  if (auto it = geometry().areas.find(window); it != geometry().areas.end()) area = it->second;
  return ClientRect{0, 0, area.width, area.height};
}

std::expected<double, std::string> window_scale_factor(Hwnd window) {
  if (!is_window(window)) return std::unexpected(std::string("window not found"));
  std::lock_guard lock(geometry().mutex);
  if (auto it = geometry().scale_failures.find(window); it != geometry().scale_failures.end()) {
    return std::unexpected(it->second);
  }
  if (auto it = geometry().scales.find(window); it != geometry().scales.end()) return it->second;
  return 1.0;
}

void set_client_area(Hwnd window, ScreenPoint origin, std::int32_t width, std::int32_t height) {
  std::lock_guard lock(geometry().mutex);
  geometry().areas[window] = Area{origin, width, height};
}

void set_cursor_pos(ScreenPoint point) {
  std::lock_guard lock(geometry().mutex);
  geometry().cursor = point;
}

namespace sim {

void Pointer::set_scale_factor(Hwnd window, double scale) {
  std::lock_guard lock(geometry().mutex);
  geometry().scales[window] = scale;
}

void Pointer::fail_scale_factor(Hwnd window, std::string text) {
  std::lock_guard lock(geometry().mutex);
  geometry().scale_failures[window] = std::move(text);
}

void Pointer::fail(std::string query) {
  std::lock_guard lock(geometry().mutex);
  geometry().failing.insert(std::move(query));
}

void Pointer::reset() {
  std::lock_guard lock(geometry().mutex);
  geometry().cursor = {};
  geometry().areas.clear();
  geometry().scales.clear();
  geometry().scale_failures.clear();
  geometry().failing.clear();
}

}  // namespace sim
}  // namespace murmia::platform
