// The native HUD's colours: the accent's palette preset where it defines the variable, otherwise the value in the
// embedded theme stylesheet, converted from OKLCH to 8-bit sRGB.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "theme_tokens/accent_color.h"

namespace murmia::theme_tokens {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour of "--overlay-<name>" for the accent and theme, or none when either source lacks a usable value.
// Scans the stylesheet on every call: callers keep the result until the accent or the theme changes.
std::optional<Rgb> resolve_theme_color(const AccentColor& accent, std::string_view name, bool dark);

// The same resolution over a given preset (may be null) and stylesheet, keeping the reason of a failure
// ("Theme token missing: overlay-x", ...).
std::expected<Rgb, std::string> resolve_theme_color_in(const nlohmann::json* preset, std::string_view stylesheet,
                                                       std::string_view name, bool dark);

// The embedded stylesheet text (CRLF line ends), shared with the pages.
std::string_view theme_stylesheet();

}  // namespace murmia::theme_tokens
