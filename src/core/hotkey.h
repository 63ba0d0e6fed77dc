#pragma once

#include <string_view>

#include "core/app_error.h"
#include "platform/global_shortcut.h"

namespace murmia {

// Parses a hotkey text with the global-shortcut service's parser; a refusal is HotkeyFailed with the parser's
// message as detail. Settings updates, imports and resets check `hotkey` through this before committing.
Result<platform::Hotkey> hotkey_parse_error(std::string_view text);

}  // namespace murmia
