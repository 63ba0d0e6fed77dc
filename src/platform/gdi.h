// GDI and layered windows as the native HUD and the overlay window use them: extended window styles and
// SetWindowPos, the empty blur region of the DWM, memory device contexts with 32-bit top-down DIB sections, fonts
// and DrawTextW, UpdateLayeredWindow, and WindowFromPoint honouring per-pixel alpha. On Linux the DIB sections are
// real memory, so everything drawn into them is real pixels; DrawTextW paints white coverage with a small built-in
// bitmap font (Latin letters, digits and punctuation; any other character is drawn as a hollow box).
// platform::probes::Gdi (platform/testing/gdi_probe.h) reads the frames and the recorded text calls and scripts
// failures on both backends.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/window_geometry.h"

namespace murmia::platform {

namespace ws_ex {
inline constexpr std::uint32_t topmost = 0x00000008;
inline constexpr std::uint32_t tool_window = 0x00000080;
inline constexpr std::uint32_t app_window = 0x00040000;
inline constexpr std::uint32_t layered = 0x00080000;
inline constexpr std::uint32_t no_activate = 0x08000000;
}  // namespace ws_ex

namespace swp {
inline constexpr std::uint32_t no_size = 0x0001;
inline constexpr std::uint32_t no_move = 0x0002;
inline constexpr std::uint32_t no_activate = 0x0010;
inline constexpr std::uint32_t frame_changed = 0x0020;
inline constexpr std::uint32_t show_window = 0x0040;
}  // namespace swp

// The windows' own messages that the HUD handles.
namespace wm {
inline constexpr Msg display_change = 0x007E;
inline constexpr Msg timer = 0x0113;
inline constexpr Msg mouse_activate = 0x0021;
inline constexpr Msg lbutton_down = 0x0201;
inline constexpr Msg lbutton_up = 0x0202;
inline constexpr Msg dpi_changed = 0x02E0;
inline constexpr Msg app = 0x8000;
}  // namespace wm
inline constexpr LResult ma_no_activate = 3;

namespace dt {
inline constexpr std::uint32_t center = 0x0001;
inline constexpr std::uint32_t right = 0x0002;
inline constexpr std::uint32_t vcenter = 0x0004;
inline constexpr std::uint32_t single_line = 0x0020;
inline constexpr std::uint32_t end_ellipsis = 0x8000;
}  // namespace dt

inline constexpr std::int32_t e_fail = static_cast<std::int32_t>(0x80004005);

// GWL_EXSTYLE. A missing window reads 0 and refuses the write (last_error set).
std::uint32_t get_window_ex_style(Hwnd window);
bool set_window_ex_style(Hwnd window, std::uint32_t style);
// SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, flags): SWP_SHOWWINDOW shows the window without activating it.
bool set_window_pos_topmost(Hwnd window, std::uint32_t flags);

// CreateRectRgn(0, 0, -1, -1) and DwmEnableBlurBehindWindow with that region; a handle of 0 is a failure.
using Hrgn = std::uintptr_t;
Hrgn create_empty_region();
void delete_region(Hrgn region);
// The HRESULT of a failed call.
std::expected<void, std::int32_t> dwm_enable_blur_behind(Hwnd window, Hrgn region);

// DwmSetWindowAttribute with a 4-byte value; the HRESULT of a failed call.
inline constexpr std::uint32_t dwmwa_window_corner_preference = 33;
inline constexpr std::uint32_t dwmwcp_round = 2;
std::expected<void, std::int32_t> dwm_set_window_attribute(Hwnd window, std::uint32_t attribute, std::uint32_t value);

// Device contexts, bitmaps and fonts; 0 is a failed creation with last_error set.
using Hdc = std::uintptr_t;
using HGdiObj = std::uintptr_t;
Hdc create_compatible_dc();
// A 32-bit top-down DIB section of width × height; `bits` points at its zeroed BGRA bytes.
HGdiObj create_dib_section(std::int32_t width, std::int32_t height, std::uint8_t** bits);
// CreateFontW with the height in pixels (negative: character height) and the weight; the face is recorded.
HGdiObj create_font(std::int32_t height, std::int32_t weight, std::u16string_view face);
// Answers the object the DC held before of the same kind (0 for none).
HGdiObj select_object(Hdc dc, HGdiObj object);
bool delete_object(HGdiObj object);
bool delete_dc(Hdc dc);
void set_bk_mode_transparent(Hdc dc);
// 0x00BBGGRR as COLORREF.
void set_text_color(Hdc dc, std::uint32_t colour);
// Draws the text into the DC's selected bitmap with its selected font; answers the text height, 0 on failure.
std::int32_t draw_text(Hdc dc, std::u16string_view text, Rect rect, std::uint32_t flags);
void gdi_flush();

// UpdateLayeredWindow with ULW_ALPHA and a per-pixel-alpha blend: the window takes the DC's bitmap (premultiplied
// BGRA) as its picture at `at`, and its rectangle becomes that position and size.
bool update_layered_window(Hwnd window, Point at, std::int32_t width, std::int32_t height, Hdc source);
// The visible window under the point whose picture is not fully transparent there; 0 over the bare desktop.
// Only windows with a layered picture are known to hold pixels: any other window is looked up by its rectangle.
Hwnd window_from_point(Point point);

}  // namespace murmia::platform
