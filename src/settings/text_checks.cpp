#include "settings/text_checks.h"

#include <cstdint>

namespace murmia::settings {

namespace {

// Decodes the scalar at `pos`, advancing it; malformed bytes count as one character each so a bad text still
// has a length (records come from validated UTF-8, so this only keeps the checks total).
std::uint32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  std::uint32_t cp = b0;
  if (b0 >= 0xF0) {
    length = 4, cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    length = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    length = 2, cp = b0 & 0x1F;
  }
  if (length == 1 || pos + length > text.size()) {
    ++pos;
    return b0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += length;
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    next_scalar(text, pos);
    ++count;
  }
  return count;
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_white_space(next_scalar(text, pos))) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::uint32_t cp = next_scalar(text, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace murmia::settings
