// The log target of the session code.
#pragma once

#include <string_view>

namespace murmia::session {
inline constexpr std::string_view log_target = "murmia_lib::app::session";
}
