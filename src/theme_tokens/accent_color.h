// An accent colour as the settings store it and the palette keys it: a colour family and a shade.
#pragma once

#include <cstdint>
#include <string>

namespace murmia::theme_tokens {

struct AccentColor {
  std::string family;       // one of the palette's families, e.g. "sky"
  std::uint16_t shade = 0;  // 400, 500 or 600 in the palette
  friend bool operator==(const AccentColor&, const AccentColor&) = default;
};

}  // namespace murmia::theme_tokens
