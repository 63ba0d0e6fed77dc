// GDI as the native HUD draws with it: memory DCs, DIB sections whose pixels the program reads and writes, text
// drawn into them, and layered windows that take such a bitmap as their picture with its per-pixel alpha.
#include "platform/gdi.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/layered_window.h"

namespace murmia::platform {
namespace {

// A memory DC with a DIB section of its own selected, released with the object.
struct Surface {
  Surface(std::int32_t w, std::int32_t h) : width(w), height(h) {
    dc = create_compatible_dc();
    bitmap = create_dib_section(w, h, &bits);
    if (dc != 0 && bitmap != 0) previous = select_object(dc, bitmap);
  }
  // As the HUD releases its layers: what the DC held before goes back in, the DC goes, then what it held.
  ~Surface() {
    if (previous != 0) select_object(dc, previous);
    if (dc != 0) {
      EXPECT_TRUE(delete_dc(dc));
    }
    for (HGdiObj object : {bitmap, font}) {
      if (object != 0) {
        EXPECT_TRUE(delete_object(object));
      }
    }
  }
  std::uint8_t* pixel(std::int32_t x, std::int32_t y) const {
    return bits + (static_cast<std::size_t>(y) * width + x) * 4;
  }

  std::int32_t width;
  std::int32_t height;
  Hdc dc = 0;
  HGdiObj bitmap = 0;
  HGdiObj previous = 0;
  HGdiObj font = 0;  // selected by the test, deleted with the surface
  std::uint8_t* bits = nullptr;
};

TEST(GdiTest, TextDrawnIntoADibSectionIsInItsPixelsAndNowhereElse) {
  Surface surface(64, 24);
  ASSERT_NE(surface.dc, 0u);
  ASSERT_NE(surface.bitmap, 0u);
  ASSERT_NE(surface.bits, nullptr);
  for (std::size_t i = 0; i < 64 * 24 * 4; ++i) ASSERT_EQ(surface.bits[i], 0) << "a new DIB section is zeroed";

  surface.font = create_font(-16, 500, u"Segoe UI");
  ASSERT_NE(surface.font, 0u);
  (void)select_object(surface.dc, surface.font);
  set_bk_mode_transparent(surface.dc);
  set_text_color(surface.dc, 0x00FFFFFF);
  EXPECT_GT(draw_text(surface.dc, u"HI", {0, 0, 32, 24}, dt::single_line | dt::vcenter | dt::center), 0);
  gdi_flush();

  int covered = 0;
  for (std::int32_t y = 0; y < 24; ++y) {
    for (std::int32_t x = 0; x < 64; ++x) {
      const std::uint8_t blue = surface.pixel(x, y)[0];
      if (x >= 32) {
        ASSERT_EQ(blue, 0) << "drawn outside its rectangle at " << x << "," << y;
      }
      if (blue > 0) ++covered;
    }
  }
  EXPECT_GT(covered, 10) << "the text left its coverage in the bitmap";

  // What the program writes through the bits is the bitmap's own.
  std::memcpy(surface.pixel(63, 23), "\x10\x20\x30\xFF", 4);
  gdi_flush();
  EXPECT_EQ(std::memcmp(surface.pixel(63, 23), "\x10\x20\x30\xFF", 4), 0);
}

TEST(GdiTest, ADibSectionOfNoOrTooLargeASizeIsRefused) {
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{0, 10}, {10, 0}, {-4, 10}, {16385, 1}, {1, 16385}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    std::uint8_t* bits = nullptr;
    EXPECT_EQ(create_dib_section(w, h, &bits), 0u);
  }
}

TEST(GdiTest, ALayeredWindowTakesTheBitmapAsItsPictureAndIsHitOnlyWhereItIsNotTransparent) {
  murmia::testing::LayeredWindow window;
  const Hwnd hwnd = window.hwnd();
  ASSERT_NE(hwnd, 0u);
  EXPECT_NE(get_window_ex_style(hwnd) & ws_ex::layered, 0u);

  // The left half opaque, the right half fully transparent (premultiplied BGRA).
  Surface picture(40, 20);
  ASSERT_NE(picture.bitmap, 0u);
  for (std::int32_t y = 0; y < 20; ++y) {
    for (std::int32_t x = 0; x < 20; ++x) std::memcpy(picture.pixel(x, y), "\x20\x40\x80\xFF", 4);
  }
  gdi_flush();
  ASSERT_TRUE(update_layered_window(hwnd, {200, 150}, 40, 20, picture.dc));
  ASSERT_TRUE(set_window_pos_topmost(hwnd, swp::show_window | swp::no_activate | swp::no_move | swp::no_size));
  EXPECT_NE(get_window_ex_style(hwnd) & ws_ex::topmost, 0u);

  EXPECT_EQ(window_from_point({205, 160}), hwnd) << "over an opaque pixel";
  EXPECT_NE(window_from_point({235, 160}), hwnd) << "over a transparent pixel";
  EXPECT_NE(window_from_point({300, 160}), hwnd) << "outside the picture";

  EXPECT_FALSE(update_layered_window(hwnd, {200, 150}, 41, 20, picture.dc)) << "a size that is not the bitmap's";
  // The window manager's attributes: a system without them answers a failed HRESULT, never a crash.
  if (auto set = dwm_set_window_attribute(hwnd, dwmwa_window_corner_preference, dwmwcp_round); !set) {
    EXPECT_LT(set.error(), 0);
  }
  const Hrgn region = create_empty_region();
  ASSERT_NE(region, 0u);
  if (auto blurred = dwm_enable_blur_behind(hwnd, region); !blurred) {
    EXPECT_LT(blurred.error(), 0);
  }
  EXPECT_FALSE(dwm_enable_blur_behind(0, region).has_value()) << "no window";
  delete_region(region);

  window.destroy();
  EXPECT_FALSE(update_layered_window(hwnd, {200, 150}, 40, 20, picture.dc));
  EXPECT_EQ(get_window_ex_style(hwnd), 0u);
  EXPECT_FALSE(set_window_ex_style(hwnd, ws_ex::layered));
  EXPECT_FALSE(dwm_set_window_attribute(hwnd, dwmwa_window_corner_preference, dwmwcp_round).has_value());
  EXPECT_NE(window_from_point({205, 160}), hwnd);
}

}  // namespace
}  // namespace murmia::platform
