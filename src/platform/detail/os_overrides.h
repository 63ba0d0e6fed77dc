// What the tests put in place of the system's OS facts (platform/testing/os_probe.h sets them); each backend's
// os.cpp asks these first. The program never sets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace murmia::platform::detail {

std::optional<std::uint16_t> ui_language_override();
// The override of one variable, when it has one: a value, or nullopt for a variable taken away.
std::optional<std::optional<std::string>> env_override(std::string_view name);
// The failure the next random request answers, when one is armed (each is used once).
std::optional<IoError> take_random_failure();

void set_ui_language_override(std::optional<std::uint16_t> langid);
void set_env_override(std::string name, std::optional<std::string> value);
void clear_env_overrides();
void fail_random(int errno_value, int count);

}  // namespace murmia::platform::detail
