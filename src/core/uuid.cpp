/*
 * Creates random UUIDs, writes them as hyphenated hex and reads that text back. Writing places
 * hyphens by byte index and reading by character index, so the two sets of positions must describe
 * the same 8-4-4-4-12 layout.
 */
#include "core/uuid.h"

#include <cstddef>
#include <span>

#include "platform/os.h"

namespace murmia {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes 4, 6, 8 and 10 begin at characters 8, 13, 18 and 23 once the hyphens are in.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

std::expected<Uuid, platform::IoError> new_uuid_v4() {
  Uuid id;
  auto filled = platform::fill_random(std::as_writable_bytes(std::span(id.bytes)));
  if (!filled) return std::unexpected(filled.error());
  // The high four bits become the version: 0xab turns into 0x4b.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the variant: 0xff turns into 0xbf.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

bool is_uuid_text(std::string_view text) { return parse_uuid(text).has_value(); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    // Each group has an even number of digits, so a pair never spans a hyphen and the last one
    // ends at character 35.
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

}  // namespace murmia
