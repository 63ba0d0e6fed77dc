/*
 * Checks shortcut texts with the platform's parser: await_shortcut_registration takes the text
 * from the managed settings and hands it to hotkey_parse_error, which turns a refusal into an
 * AppError.
 */
#include "lib/shortcut.h"

#include "app/session/app_context.h"
#include "platform/global_shortcut.h"

namespace murmia::shell {

Result<void> hotkey_parse_error(std::string_view text) {
  auto parsed = platform::parse_hotkey(text);
  if (!parsed) return std::unexpected(AppError(ErrorKind::HotkeyFailed, parsed.error()));
  return {};
}

Result<void> await_shortcut_registration(const platform::AppHandle& app) {
  auto ctx = app.try_state<session::AppContext>();
  if (!ctx)
    return std::unexpected(
        AppError(ErrorKind::HotkeyFailed, "Shortcut owner stopped before acknowledging registration"));
  // Copied so the settings lock is released before parsing.
  const std::string hotkey = ctx->settings.lock()->hotkey;
  return hotkey_parse_error(hotkey);
}

}  // namespace murmia::shell
