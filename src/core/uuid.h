// Random version-4 UUIDs (recording ids, run ids) and their canonical lower-case text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace murmia {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A new random version-4 UUID from the OS random source; fails only when that source fails.
std::expected<Uuid, platform::IoError> new_uuid_v4();
// Reads the hyphenated 36-character form (either case).
std::optional<Uuid> parse_uuid(std::string_view text);
// True for the canonical hyphenated form of any version.
bool is_uuid_text(std::string_view text);

}  // namespace murmia
