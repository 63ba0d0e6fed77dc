/*
 * Draws one HUD frame into cached GDI memory surfaces and passes it to a layered window.
 * render_hud_frame makes sure that surfaces exist for the current scale, then a palette for the
 * accent and theme, and then paints pill, texts and marks, in that order. HudDrawState carries
 * both caches between frames, along with the position, scale, hover flag and change time that the
 * caller sets beforehand. Geometry is written in logical units of a 320 by 72 box and multiplied
 * by the scale.
 */
#include "shell/hud/hud_render.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/locale/ui_text.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace murmia::shell {
namespace {

using session::SessionState;
namespace state = session::state;

// The order must match both Token and HudPalette::colours, since ensure_palette stores the colour
// of name i at index i and the drawing reads it back by enumerator.
constexpr std::array<std::string_view, 7> token_names{"bg", "fg", "border", "armed", "armed-fg", "status", "hover-bg"};
enum Token : std::size_t { bg, fg, border, armed, armed_fg, status, hover_bg };

constexpr std::u16string_view personalize_key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr std::uint32_t reg_dword_big_endian = 5;

bool is_recording(const SessionState& s) {
  return std::holds_alternative<state::StartingRecording>(s) || std::holds_alternative<state::Recording>(s);
}

HudFrameError windows_error(std::uint32_t code) {
  return HudFrameError{platform::hresult_from_win32(code),
                       platform::system_message(static_cast<platform::LStatus>(code))};
}

std::int32_t clamp_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

platform::Rect scaled_rect(double left, double top, double right, double bottom, double scale) {
  return {clamp_to_i32(std::trunc(left * scale)), clamp_to_i32(std::trunc(top * scale)),
          clamp_to_i32(std::trunc(right * scale)), clamp_to_i32(std::trunc(bottom * scale))};
}

std::string text_or_name(std::string_view key, std::string_view language) {
  auto text = locale::lookup_ui_text(key, language);
  return text ? std::string(*text) : std::string("Murmia");
}

// The first match wins: hovering hides every state, and a reached limit replaces the text only in
// the four states from starting to saving. A state that none of the tests names ends as the error
// text.
std::string_view status_key(const dictation::HudSnapshot& s, bool hovered) {
  if (hovered) return "overlayCancel";
  const auto& st = s.state;
  const bool capturing = is_recording(st) || std::holds_alternative<state::StoppingRecording>(st) ||
                         std::holds_alternative<state::Saving>(st);
  if (capturing && s.limit_reached) return "overlayRecordingLimit";
  if (std::holds_alternative<state::Idle>(st)) return "overlayReady";
  if (is_recording(st)) return "overlayRecording";
  if (std::holds_alternative<state::StoppingRecording>(st) || std::holds_alternative<state::Saving>(st)) {
    return "overlaySaving";
  }
  if (std::holds_alternative<state::ProcessingAudio>(st)) return "overlayProcessing";
  if (std::holds_alternative<state::Transcribing>(st) || std::holds_alternative<state::RetryWaiting>(st)) {
    return "overlayTranscribing";
  }
  if (std::holds_alternative<state::Completed>(st)) return "overlayReady";
  return "overlayError";
}

std::expected<void, HudFrameError> ensure_surfaces(HudDrawState& st) {
  if (st.surfaces && st.surfaces->scale == st.scale) return {};
  release_hud_surfaces(st);
  st.palette.reset();
  HudSurfaces made;
  made.scale = st.scale;
  made.width = hud_physical(320, st.scale);
  made.height = hud_physical(72, st.scale);
  auto colour = create_hud_surface(made.width, made.height);
  if (!colour) return std::unexpected(colour.error());
  made.colour = *colour;
  auto text = create_hud_surface(made.width, made.height);
  if (!text) {
    // The half-built set is put into the state so that release_hud_surfaces can free it; handles
    // still at zero are skipped there.
    st.surfaces = made;
    release_hud_surfaces(st);
    return std::unexpected(text.error());
  }
  made.text = *text;
  // A negative height asks GDI for the character height without internal leading: scale 1.5 gives
  // 19.5, rounded to 20 and passed as -20.
  made.font = platform::create_font(-static_cast<std::int32_t>(std::lround(13 * st.scale)), 500, u"Segoe UI");
  if (made.font == 0) {
    const auto error = windows_error(platform::last_error());
    st.surfaces = made;
    release_hud_surfaces(st);
    return std::unexpected(error);
  }
  made.previous_font = platform::select_object(made.text.dc, made.font);
  st.surfaces = made;
  return {};
}

// Accent family, shade and darkness together are the cache key. The new palette is built aside and
// stored only when all seven names have resolved, so st.palette is never half filled.
std::expected<void, HudFrameError> ensure_palette(HudDrawState& st, const dictation::HudSnapshot& s, bool dark) {
  if (st.palette && st.palette->dark == dark && st.palette->accent_shade == s.accent_shade &&
      st.palette->accent_family == s.accent_family) {
    return {};
  }
  HudPalette palette{s.accent_family, s.accent_shade, dark, {}};
  const theme_tokens::AccentColor accent{s.accent_family, s.accent_shade};
  for (std::size_t i = 0; i < token_names.size(); ++i) {
    auto colour = theme_tokens::resolve_theme_color(accent, token_names[i], dark);
    if (!colour) return std::unexpected(HudFrameError{platform::e_fail, "Invalid overlay color tokens"});
    palette.colours[i] = *colour;
  }
  st.palette = palette;
  return {};
}

}  // namespace

std::int32_t hud_physical(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (std::isnan(v)) return 0;
  return clamp_to_i32(v);
}

// On success the caller owns both handles, and the bitmap is already selected into the DC, which
// lets GDI draw into the same memory that bits exposes. On failure nothing is left allocated.
std::expected<HudSurface, HudFrameError> create_hud_surface(std::int32_t width, std::int32_t height) {
  HudSurface surface;
  surface.dc = platform::create_compatible_dc();
  if (surface.dc == 0) return std::unexpected(windows_error(platform::last_error()));
  surface.bitmap = platform::create_dib_section(width, height, &surface.bits);
  if (surface.bitmap == 0) {
    const auto error = windows_error(platform::last_error());
    platform::delete_dc(surface.dc);
    return std::unexpected(error);
  }
  surface.previous_bitmap = platform::select_object(surface.dc, surface.bitmap);
  return surface;
}

// GDI does not delete a bitmap or font while it is selected into a DC, so the former objects go
// back first, then the DC is deleted, then the objects. A second call finds no surfaces and
// returns.
void release_hud_surfaces(HudDrawState& st) {
  if (!st.surfaces) return;
  HudSurfaces& s = *st.surfaces;
  for (HudSurface* layer : {&s.colour, &s.text}) {
    if (layer->dc == 0) continue;
    if (layer->previous_bitmap) platform::select_object(layer->dc, layer->previous_bitmap);
    if (layer == &s.text && s.previous_font) platform::select_object(layer->dc, s.previous_font);
    platform::delete_dc(layer->dc);
    if (layer->bitmap) platform::delete_object(layer->bitmap);
  }
  if (s.font) platform::delete_object(s.font);
  st.surfaces.reset();
}

// Only a readable, non-zero registry value turns "system" light; a missing key, a failed query, a
// wrong size or another type gives dark. With "system" the registry is read again for each frame,
// so a changed setting shows without a restart.
bool hud_uses_dark_palette(std::string_view theme) {
  if (theme == "light") return false;
  if (theme != "system") return true;
  auto key = platform::reg_open_key_ex(platform::Hive::current_user, personalize_key, platform::key_read);
  if (!key) return true;
  platform::RegValue value;
  const platform::LStatus status = platform::reg_query_value_ex(*key, u"AppsUseLightTheme", value);
  platform::reg_close_key(*key);
  if (status != platform::error_success || value.data.size() != 4) return true;
  const auto& d = value.data;
  std::uint32_t number = 0;
  if (value.type == platform::reg::dword) {
    number = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  } else if (value.type == reg_dword_big_endian) {
    number = d[3] | (d[2] << 8) | (d[1] << 16) | (static_cast<std::uint32_t>(d[0]) << 24);
  } else {
    return true;
  }
  return number == 0;
}

std::string format_hud_timer(std::uint64_t seconds) {
  const std::uint64_t rest = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

// Transcribing shows its own attempt, while RetryWaiting shows the one to come, held at the 32-bit
// maximum instead of wrapping to 0. So waiting after attempt 1 gives 2 and the retry text, whereas
// transcribing attempt 1 stays with the plain text.
std::string hud_status_text(const dictation::HudSnapshot& s, bool hovered) {
  std::string text = text_or_name(status_key(s, hovered), s.language);
  if (hovered) return text;
  std::uint64_t next = 0;
  if (const auto* t = std::get_if<state::Transcribing>(&s.state)) next = t->attempt;
  if (const auto* r = std::get_if<state::RetryWaiting>(&s.state)) {
    next = r->attempt == std::numeric_limits<std::uint32_t>::max() ? r->attempt : r->attempt + 1;
  }
  if (next < 2) return text;
  text = text_or_name("overlayRetry", s.language);
  const std::string number = std::to_string(next);
  for (std::size_t at = text.find("{attempt}"); at != std::string::npos; at = text.find("{attempt}", at)) {
    text.replace(at, 9, number);
    at += number.size();
  }
  return text;
}

std::expected<void, HudFrameError> render_hud_frame(HudDrawState& st, const dictation::HudSnapshot& s,
                                                    platform::Hwnd window, platform::Instant now) {
  // This must come before ensure_palette: rebuilding the surfaces drops the palette, and both
  // optionals are dereferenced below.
  if (auto made = ensure_surfaces(st); !made) return made;
  const bool dark = hud_uses_dark_palette(s.theme);
  if (auto resolved = ensure_palette(st, s, dark); !resolved) return resolved;
  const HudSurfaces& surf = *st.surfaces;
  const auto& c = st.palette->colours;
  const double scale = surf.scale;
  const bool hovered = st.hover;
  const std::int32_t w = surf.width;
  const std::int32_t h = surf.height;

  // The pill: a capsule around the segment 38 … 282 at y = 34 with radius 26, its outer 2 units the border.
  const theme_tokens::Rgb edge = hovered ? c[armed] : c[border];
  const theme_tokens::Rgb fill = hovered ? c[hover_bg] : c[bg];
  std::uint8_t* px = surf.colour.bits;
  for (std::int32_t y = 0; y < h; ++y) {
    const double ly = y / scale;
    // Distance from the pixel to the capsule's middle segment. qx is negative between 38 and 282,
    // where only the height counts: (160, 10) gives 24, the last of the fill. Past the ends qx
    // counts too, so (308, 34) gives 26, the outer edge.
    const double qy = std::abs(ly - 34);
    for (std::int32_t x = 0; x < w; ++x) {
      const double lx = x / scale;
      const double qx = std::abs(lx - 160) - 122;
      const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0);
      // Coverage falls from 1 to 0 across one physical pixel centred on the edge at 26. At scale 2
      // a distance of 25.75 gives 1, 26 gives 0.5 and 26.25 gives 0.
      const auto alpha = static_cast<unsigned>(std::clamp(0.5 - (d - 26) * scale, 0.0, 1.0) * 255);
      const theme_tokens::Rgb& colour = d > 24 ? edge : fill;
      std::uint8_t* p = px + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(colour.blue * alpha / 255);
      p[1] = static_cast<std::uint8_t>(colour.green * alpha / 255);
      p[2] = static_cast<std::uint8_t>(colour.red * alpha / 255);
      p[3] = static_cast<std::uint8_t>(alpha);
    }
  }

  // Texts: white coverage on the text layer, then blended into the colour layer in the text colour.
  std::fill(surf.text.bits, surf.text.bits + static_cast<std::size_t>(w) * h * 4, std::uint8_t{0});
  platform::set_bk_mode_transparent(surf.text.dc);
  platform::set_text_color(surf.text.dc, 0x00FFFFFF);
  const bool recording = is_recording(s.state);
  // The left edge clears what is drawn beside it: the dot ends at 38.5 and the bars before 136.
  // Hovered text has neither and is centred between 30 and 290.
  const double text_left = hovered ? 30 : (recording ? 144 : 50);
  std::uint32_t flags = platform::dt::single_line | platform::dt::vcenter | platform::dt::end_ellipsis;
  if (hovered) flags |= platform::dt::center;
  platform::draw_text(surf.text.dc, platform::utf8_to_utf16(hud_status_text(s, hovered)),
                      scaled_rect(text_left, 8, 290, 60, scale), flags);
  if (recording && !hovered && !s.limit_reached) {
    // A clock reading before change_time gives 0; a negative count would become a huge number in
    // the unsigned cast below.
    const auto elapsed =
        now > st.change_time ? std::chrono::duration_cast<std::chrono::seconds>(now - st.change_time).count() : 0;
    platform::draw_text(surf.text.dc, platform::utf8_to_utf16(format_hud_timer(static_cast<std::uint64_t>(elapsed))),
                        scaled_rect(251, 8, 289, 60, scale),
                        platform::dt::single_line | platform::dt::vcenter | platform::dt::right);
  }
  // GDI may batch its calls, so the text must be flushed before the bits are read directly.
  platform::gdi_flush();
  const theme_tokens::Rgb& ink = hovered ? c[armed_fg] : c[status];
  const std::uint8_t* tx = surf.text.bits;
  // One byte of each pixel serves as the coverage for all three channels, and the alpha byte keeps
  // the pill's value. Coverage 128 with ink 240 over 40 gives (40 × 127 + 128 × 240) / 255 = 140.
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h * 4; i < n; i += 4) {
    const unsigned a = tx[i];
    if (a == 0) continue;
    px[i] = static_cast<std::uint8_t>((px[i] * (255 - a) + a * ink.blue) / 255);
    px[i + 1] = static_cast<std::uint8_t>((px[i + 1] * (255 - a) + a * ink.green) / 255);
    px[i + 2] = static_cast<std::uint8_t>((px[i + 2] * (255 - a) + a * ink.red) / 255);
  }

  // The dot and, while recording, the 28 newest levels as bars; both opaque. Only the columns that can hold
  // them are visited.
  if (!hovered) {
    auto paint = [&](std::int32_t x, std::int32_t y, const theme_tokens::Rgb& colour) {
      std::uint8_t* p = px + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = colour.blue;
      p[1] = colour.green;
      p[2] = colour.red;
      p[3] = 255;
    };
    const std::size_t count = s.levels.size();
    const std::size_t start = count >= 28 ? count - 28 : 0;
    const std::int32_t x_end = std::min(w, static_cast<std::int32_t>(std::ceil(136 * scale)) + 1);
    for (std::int32_t y = 0; y < h; ++y) {
      const double ly = y / scale;
      for (std::int32_t x = static_cast<std::int32_t>(31 * scale); x < x_end; ++x) {
        const double lx = x / scale;
        if (std::hypot(lx - 35, ly - 34) <= 3.5) {
          paint(x, y, recording ? c[armed] : c[fg]);
          continue;
        }
        // Bars repeat each 3 units and are 1.7 wide, so 28 of them fill 52 to 136. lx = 58.5 lies
        // 6.5 past the start, 0.5 into its slot, and belongs to bar 2, counted from 0.
        if (!recording || lx < 52 || lx >= 136 || std::fmod(lx - 52, 3) >= 1.7) continue;
        const auto k = static_cast<std::size_t>(std::floor((lx - 52) / 3));
        const double level = start + k < count ? static_cast<double>(s.levels[start + k]) : 0.0;
        // The square root lifts quiet levels, and the added 1 keeps a silent or missing bar
        // visible: half heights are 1 for level 0, 6 for 0.25 and 11 for 1.
        if (std::abs(ly - 34) <= std::sqrt(std::clamp(level, 0.0, 1.0)) * 10 + 1) paint(x, y, c[fg]);
      }
    }
  }

  if (!platform::update_layered_window(window, {st.x, st.y}, w, h, surf.colour.dc)) {
    return std::unexpected(windows_error(platform::last_error()));
  }
  return {};
}

}  // namespace murmia::shell
