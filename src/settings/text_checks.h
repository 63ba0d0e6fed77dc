// Unicode facts the settings checks need: scalar counts, Unicode white space and control characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace murmia::settings {

// Number of Unicode scalar values (bytes that do not continue a sequence).
std::size_t scalar_count(std::string_view text);
// Empty after removing leading and trailing characters with the White_Space property.
bool is_blank(std::string_view text);
// Holds U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace murmia::settings
