// The embedded accent palette: 22 colour families in three shades, each preset holding the CSS variables of both
// themes. It is parsed once, on first use, and then only read, from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "theme_tokens/accent_color.h"

namespace murmia::theme_tokens {

// The parsed palette. A palette that does not parse is a fatal internal error ("generated accent palette").
const nlohmann::json& load_accent_palette();
// The member of "presets" named family, "-", shade ("sky-500"), or null when there is none.
const nlohmann::json* find_accent_preset(const AccentColor& accent);
// The palette's "default" entry read as an accent colour; fatal ("generated default accent") when it is not one.
AccentColor palette_default_accent();

}  // namespace murmia::theme_tokens
