/*
 * Passes each control straight to the matching override in platform::detail, moving the strings
 * along, so the scripted answers live there and this layer keeps no state.
 */
#include "platform/testing/os_probe.h"

#include "platform/detail/os_overrides.h"

namespace murmia::platform::probes {

void set_ui_language(std::optional<std::uint16_t> langid) { detail::set_ui_language_override(langid); }

void set_env(std::string name, std::optional<std::string> value) {
  detail::set_env_override(std::move(name), std::move(value));
}

void clear_env_overrides() { detail::clear_env_overrides(); }

void fail_random(int errno_value, int count) { detail::fail_random(errno_value, count); }

}  // namespace murmia::platform::probes
