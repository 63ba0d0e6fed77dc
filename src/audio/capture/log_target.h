// The log target of the capture code.
#pragma once

#include <string_view>

namespace murmia::audio {
inline constexpr std::string_view capture_log_target = "murmia_lib::audio::capture";
}
