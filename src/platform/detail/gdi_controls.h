// GDI's and the layered windows' test controls that each backend answers (platform/testing/gdi_probe.h forwards to
// them): the simulation from its own GDI, Windows from its record of what the program asked of the system's GDI,
// with the failures a test armed in front of it. The program never calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdi.h"

namespace murmia::platform::detail {

struct Frame {
  Point at;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;  // premultiplied, top-down
};
struct TextCall {
  std::u16string text;
  Rect rect;
  std::uint32_t flags = 0;
  std::int32_t font_height = 0;
  std::uint32_t colour = 0;
};
enum class GdiCall : std::uint8_t { create_dc, create_dib, create_font, update_layered_window, set_window_pos, dwm };

// What platform/testing/gdi_probe.h says of each, answered by the backend.
void gdi_fail(GdiCall call, std::uint32_t code, int times);
Frame gdi_last_frame(Hwnd window);
std::size_t gdi_frame_count(Hwnd window);
std::vector<TextCall> gdi_text_calls();
std::vector<std::uint32_t> gdi_window_pos_calls(Hwnd window);
std::size_t gdi_blur_calls(Hwnd window);
std::vector<std::pair<std::uint32_t, std::uint32_t>> gdi_window_attribute_calls(Hwnd window);
std::size_t gdi_live_objects();
void gdi_reset();

}  // namespace murmia::platform::detail
