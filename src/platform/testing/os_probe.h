// Test controls of the OS facts, answered on both systems. The program never includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace murmia::platform::probes {

// Overrides the language id answered to the program; nullopt goes back to asking the system.
void set_ui_language(std::optional<std::uint16_t> langid);
// Overrides one environment variable for the program (nullopt value: the variable is unset) without setenv.
void set_env(std::string name, std::optional<std::string> value);
void clear_env_overrides();
// The next `count` random requests fail with `errno_value`.
void fail_random(int errno_value, int count = 1);

}  // namespace murmia::platform::probes
