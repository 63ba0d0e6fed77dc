// One frame of the native HUD, drawn in software: the pill with its anti-aliased edge and border, the status text,
// the recording timer, the status dot and the level bars, in premultiplied BGRA, handed to the layered window.
// The pill and the marks are computed per pixel; only the texts go through GDI, into a layer of their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/dictation/hud_snapshot.h"
#include "platform/clock.h"
#include "platform/gdi.h"
#include "theme_tokens/hud_colors.h"

namespace murmia::shell {

// A failed frame: the Windows error (or E_FAIL) and its text.
struct HudFrameError {
  std::int32_t code = 0;
  std::string message;
};

// One drawing layer: a memory DC with its DIB section, and what was selected into the DC before.
struct HudSurface {
  platform::Hdc dc = 0;
  platform::HGdiObj bitmap = 0;
  platform::HGdiObj previous_bitmap = 0;
  std::uint8_t* bits = nullptr;
};

struct HudSurfaces {
  HudSurface colour;
  HudSurface text;
  platform::HGdiObj font = 0;
  platform::HGdiObj previous_font = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 0;
};

// The seven colours in token order: bg, fg, border, armed, armed-fg, status, hover-bg.
struct HudPalette {
  std::string accent_family;
  std::uint16_t accent_shade = 0;
  bool dark = true;
  std::array<theme_tokens::Rgb, 7> colours{};
};

// What the drawing keeps between frames, and the placement it draws for.
struct HudDrawState {
  std::optional<HudSurfaces> surfaces;
  std::optional<HudPalette> palette;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1.0;
  bool hover = false;
  platform::Instant change_time{};
};

// Physical size of the HUD at the scale: round(320 × scale) × round(72 × scale), half away from zero.
std::int32_t hud_physical(double logical, double scale);

// Draws the frame for the snapshot and hands it to the window at (x, y).
std::expected<void, HudFrameError> render_hud_frame(HudDrawState& state, const dictation::HudSnapshot& snapshot,
                                                    platform::Hwnd window, platform::Instant now);
std::expected<HudSurface, HudFrameError> create_hud_surface(std::int32_t width, std::int32_t height);
void release_hud_surfaces(HudDrawState& state);

// Light or dark for the theme text: "light", "system" through AppsUseLightTheme, anything else dark.
bool hud_uses_dark_palette(std::string_view theme);
// The minutes, a colon and two-digit seconds: 0:07, 12:05, 125:00.
std::string format_hud_timer(std::uint64_t seconds);
// The status text for the snapshot (not hovered): its key's text, the retry text with the next attempt, or
// "Murmia" for a key without text.
std::string hud_status_text(const dictation::HudSnapshot& snapshot, bool hovered);

}  // namespace murmia::shell
