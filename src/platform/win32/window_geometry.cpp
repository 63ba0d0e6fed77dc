// Where windows are and where the pointer is, on Windows: the monitors' work areas and effective DPI, window and
// client rectangles, the window title and the cursor, all in physical pixels; a test's scripted scales and failing
// queries (pointer_script.h) are answered first.
#include <shellscalingapi.h>
#include <windows.h>

#include "platform/win32/desk_internal.h"
#include "platform/win32/pointer_script.h"
#include "platform/win32/win32_text.h"
#include "platform/window_geometry.h"

namespace murmia::platform {

using win32::to_hwnd;

Hmonitor monitor_from_window(Hwnd window) {
  // With the nearest-monitor flag, a window lying outside every monitor still gets one instead of
  // null.
  return reinterpret_cast<Hmonitor>(MonitorFromWindow(to_hwnd(window), MONITOR_DEFAULTTONEAREST));
}

Hmonitor monitor_from_point(Point point) {
  return reinterpret_cast<Hmonitor>(MonitorFromPoint(POINT{point.x, point.y}, MONITOR_DEFAULTTONEAREST));
}

std::optional<Rect> get_monitor_work_area(Hmonitor monitor) {
  if (monitor == 0) return std::nullopt;
  MONITORINFO info{};
  // The system reads cbSize to learn which version of the structure it may fill, and the call
  // fails when it is not set.
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor), &info)) return std::nullopt;
  return Rect{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

std::optional<Point> get_cursor_pos() {
  // The scripted failure is asked first, so that it wins even when the real query would succeed.
  if (win32::pointer_query_fails("GetCursorPos")) return std::nullopt;
  POINT p{};
  if (!GetCursorPos(&p)) return std::nullopt;
  return Point{p.x, p.y};
}

std::optional<std::uint32_t> get_dpi_for_monitor(Hmonitor monitor) {
  if (monitor == 0) return std::nullopt;
  UINT x = 0;
  UINT y = 0;
  // A DPI of zero counts as a failure too, so a caller can divide by the answer or scale with it.
  // Only the horizontal value is used; Windows reports the same for both axes.
  if (FAILED(GetDpiForMonitor(reinterpret_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(x);
}

std::optional<Rect> get_window_rect(Hwnd window) {
  RECT r{};
  if (!is_window(window) || !GetWindowRect(to_hwnd(window), &r)) return std::nullopt;
  return Rect{r.left, r.top, r.right, r.bottom};
}

bool set_window_rect(Hwnd window, Rect rect) {
  if (!is_window(window)) return false;
  // SetWindowPos takes a width and height, not a right and bottom edge. The flags leave the
  // stacking order and the active window as they are, so moving a window never brings it forward.
  return SetWindowPos(to_hwnd(window), nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                      SWP_NOZORDER | SWP_NOACTIVATE) != FALSE;
}

bool set_window_text(Hwnd window, std::string_view text) {
  if (!is_window(window)) return false;
  return SetWindowTextW(to_hwnd(window), win32::to_wide(text).c_str()) != FALSE;
}

std::string get_window_text(Hwnd window) {
  if (!is_window(window)) return {};
  // Bounded: a title longer than this is cut.
  constexpr int capacity = 4096;
  std::wstring buffer(capacity, L'\0');
  // The capacity includes the terminator, so at most 4095 UTF-16 units arrive; n leaves the
  // terminator out, and the resize cuts the unused rest. An empty title and a failed read both
  // give an empty string.
  const int n = GetWindowTextW(to_hwnd(window), buffer.data(), capacity);
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return win32::to_utf8(buffer);
}

std::optional<Point> screen_to_client(Hwnd window, Point point) {
  if (!is_window(window) || win32::pointer_query_fails("ScreenToClient")) return std::nullopt;
  // The system converts the point in place, so p holds screen coordinates before the call and
  // client coordinates after it. They are negative for a point left of or above the client area.
  POINT p{point.x, point.y};
  if (!ScreenToClient(to_hwnd(window), &p)) return std::nullopt;
  return Point{p.x, p.y};
}

std::optional<Rect> get_client_rect(Hwnd window) {
  RECT r{};
  if (!is_window(window) || win32::pointer_query_fails("GetRect") || !GetClientRect(to_hwnd(window), &r)) {
    return std::nullopt;
  }
  // Client coordinates start at the client area's own corner, so right and bottom are simply its
  // width and height.
  return Rect{0, 0, r.right - r.left, r.bottom - r.top};
}

std::expected<double, std::string> window_scale_factor(Hwnd window) {
  if (!is_window(window)) return std::unexpected(std::string("window not found"));
  // A scripted scale is returned as it stands, without asking for the DPI, but only for a window
  // that exists.
  if (auto scale = win32::scripted_scale_factor(window)) return *scale;
  const UINT dpi = GetDpiForWindow(to_hwnd(window));
  if (dpi == 0) return std::unexpected(std::string("the window's DPI could not be read"));
  // The divisor is 96, the DPI of 100 % scaling: 144 gives 1.5. The cast comes first because an
  // integer division would give 1.
  return static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI;
}

// The system places the client area inside the window's frame: the window is moved and sized so that its client
// area lands where asked.
void set_client_area(Hwnd window, Point origin, std::int32_t width, std::int32_t height) {
  if (!is_window(window)) return;
  HWND w = to_hwnd(window);
  // Starts as the wanted client area in screen coordinates and is grown outwards by the frame. For
  // 800 by 600 at (100, 100), a frame of 8 at the sides and bottom and 31 at the top turns {100,
  // 100, 900, 700} into {92, 69, 908, 708}, a window of 816 by 639.
  RECT r{origin.x, origin.y, origin.x + width, origin.y + height};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE));
  // FALSE states that the window has no menu bar, whose height would otherwise be added at the
  // top. On failure the window stays where it is.
  if (!AdjustWindowRectEx(&r, style, FALSE, ex_style)) return;
  SetWindowPos(w, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void set_cursor_pos(Point point) { SetCursorPos(point.x, point.y); }
}  // namespace murmia::platform
