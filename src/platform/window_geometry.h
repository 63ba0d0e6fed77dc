// Where the pointer is and where a window's client area lies: GetCursorPos, ScreenToClient and GetClientRect, and
// the framework's scale factor of a window (physical pixels per page pixel). On Linux the positions are those of
// the simulated desktop, scripted through platform::sim::Pointer: a window's client area starts at a screen
// origin and is empty until a test or the shell gives it a size; the cursor starts at (0, 0); the scale is 1.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace murmia::platform {

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// A client rectangle: left and top are always 0.
struct ClientRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// None when the desktop refuses the query.
std::optional<ScreenPoint> get_cursor_pos();
// The screen point in the window's client coordinates; none for a missing window or a refused query.
std::optional<ScreenPoint> screen_to_client(Hwnd window, ScreenPoint point);
std::optional<ClientRect> get_client_rect(Hwnd window);
// Fails with the framework's text, also for a missing window.
std::expected<double, std::string> window_scale_factor(Hwnd window);

// Gives the window its client area (screen origin and size in physical pixels); the shell calls it when it
// places a window.
void set_client_area(Hwnd window, ScreenPoint origin, std::int32_t width, std::int32_t height);
// The cursor's screen position (the simulated pointer moves).
void set_cursor_pos(ScreenPoint point);

}  // namespace murmia::platform
