// Test controls of GDI and the layered windows, answered by both backends: the frames layered windows were given,
// the text drawn, the SetWindowPos and blur calls, the window-manager attributes accepted, the GDI objects alive,
// and planted failures. The simulated desktop answers from its own GDI; the Windows one records what the program
// asked of the system's GDI and fails the calls a test armed before they reach it. The program never includes this.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/detail/gdi_controls.h"
#include "platform/gdi.h"

namespace murmia::platform::probes {

using detail::Frame;
using detail::TextCall;

class Gdi {
 public:
  using Call = detail::GdiCall;
  // The next `times` calls of the kind fail with `code` (times < 0: every call, until reset).
  static void fail(Call call, std::uint32_t code, int times = 1);
  // The window's last picture; empty when it has none.
  static Frame last_frame(Hwnd window);
  static std::size_t frame_count(Hwnd window);
  // Writes the frame as an RGBA PNG (alpha un-premultiplied); false when it could not be written.
  static bool write_png(const Frame& frame, const std::string& path);
  static std::vector<TextCall> text_calls();
  // Every SetWindowPos of the window: its flags in order.
  static std::vector<std::uint32_t> window_pos_calls(Hwnd window);
  static std::size_t blur_calls(Hwnd window);
  // Every DwmSetWindowAttribute of the window that the window manager accepted: attribute and value, in order.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> window_attribute_calls(Hwnd window);
  // GDI objects the program made and has not deleted yet (DCs, bitmaps, fonts, regions).
  static std::size_t live_objects();
  // Forgets the frames, calls and failures (the objects alive stay counted).
  static void reset();
};

}  // namespace murmia::platform::probes
