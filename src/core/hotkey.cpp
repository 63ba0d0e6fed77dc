/*
 * Hands the text to the platform's parser and rewraps its refusal as an AppError.
 */
#include "core/hotkey.h"

namespace murmia {

Result<platform::Hotkey> hotkey_parse_error(std::string_view text) {
  auto parsed = platform::parse_hotkey(text);
  if (!parsed) return std::unexpected(AppError(ErrorKind::HotkeyFailed, std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace murmia
