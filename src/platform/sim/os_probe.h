// Test controls of the OS facts. The program never includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmia::platform::sim {

// Overrides the language id answered to the program; nullopt goes back to reading the locale variables.
void set_ui_language(std::optional<std::uint16_t> langid);
// Overrides one environment variable for the program (nullopt value: the variable is unset) without setenv.
void set_env(std::string name, std::optional<std::string> value);
void clear_env_overrides();
// The process's explicit application user model id as the shell holds it; none until one is set.
std::optional<std::u16string> explicit_app_user_model_id();
void reset_explicit_app_user_model_id();
// The next `count` random requests fail with `errno_value`.
void fail_random(int errno_value, int count = 1);

}  // namespace murmia::platform::sim
