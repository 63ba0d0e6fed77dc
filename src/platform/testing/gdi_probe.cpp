// GDI's test controls: the record both backends keep, the objects alive each answers, and the frame writer.
#include "platform/testing/gdi_probe.h"

#include <png.h>

#include <algorithm>

namespace murmia::platform::probes {

void Gdi::fail(Call call, std::uint32_t code, int times) { detail::gdi_record().arm(call, code, times); }

Frame Gdi::last_frame(Hwnd window) { return detail::gdi_record().last_frame(window); }

std::size_t Gdi::frame_count(Hwnd window) { return detail::gdi_record().frame_count(window); }

std::vector<TextCall> Gdi::text_calls() { return detail::gdi_record().text_calls(); }

std::vector<std::uint32_t> Gdi::window_pos_calls(Hwnd window) { return detail::gdi_record().window_pos_calls(window); }

std::size_t Gdi::blur_calls(Hwnd window) { return detail::gdi_record().blur_calls(window); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> Gdi::window_attribute_calls(Hwnd window) {
  return detail::gdi_record().window_attribute_calls(window);
}

std::size_t Gdi::live_objects() { return detail::gdi_live_objects(); }

void Gdi::reset() {
  detail::gdi_record().clear();
  detail::gdi_reset_backend();
}

// Turns premultiplied BGRA into straight RGBA and hands it to libpng. The frame must hold four
// bytes for each of its width × height pixels, because libpng reads by those dimensions. A frame
// without a picture is refused before any file is written.
bool Gdi::write_png(const Frame& frame, const std::string& path) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  std::vector<std::uint8_t> rgba(frame.bgra.size());
  for (std::size_t i = 0; i + 3 < frame.bgra.size(); i += 4) {
    const unsigned a = frame.bgra[i + 3];
    // Divides the alpha out, rounding to nearest: a channel of 64 at alpha 128 becomes (16320 +
    // 64) / 128 = 128. Alpha 0 gives 0 and avoids a division by zero; a channel larger than its
    // alpha is capped at 255.
    auto straight = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
    rgba[i] = static_cast<std::uint8_t>(straight(frame.bgra[i + 2]));
    rgba[i + 1] = static_cast<std::uint8_t>(straight(frame.bgra[i + 1]));
    rgba[i + 2] = static_cast<std::uint8_t>(straight(frame.bgra[i]));
    rgba[i + 3] = static_cast<std::uint8_t>(a);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(frame.width);
  image.height = static_cast<png_uint_32>(frame.height);
  image.format = PNG_FORMAT_RGBA;
  // The zero stride tells libpng that rows are tightly packed, top row first, which is how the
  // loop above filled them.
  const int written = png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
  png_image_free(&image);
  return written != 0;
}

}  // namespace murmia::platform::probes
