// Glob patterns of window labels and of the asset scope: "*" matches any run of characters inside one path
// segment, "?" one character, "**" as a whole segment any number of segments (also none). Nothing else is special.
#pragma once

#include <string_view>

namespace murmia::platform {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace murmia::platform
