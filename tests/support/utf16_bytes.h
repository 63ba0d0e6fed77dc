// Text as the registry stores it: UTF-16 little-endian with its terminating NUL.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace murmia::testing {

inline std::vector<std::uint8_t> utf16_bytes(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

}  // namespace murmia::testing
