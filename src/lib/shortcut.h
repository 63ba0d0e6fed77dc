// The least of the global shortcut until the desktop integration's shortcut owner exists: the shortcut of the
// current settings is checked with the service's parser, and a text the service cannot read is HotkeyFailed.
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "platform/app.h"

namespace murmia::shell {

// None, or HotkeyFailed with the parser's message.
Result<void> hotkey_parse_error(std::string_view text);
// Registers the settings' shortcut and waits for the acknowledgement.
Result<void> await_shortcut_registration(const platform::AppHandle& app);

}  // namespace murmia::shell
