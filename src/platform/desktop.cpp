/*
 * Packs Win32 error codes into signed HRESULTs, so 5 becomes 0x80070005.
 */
#include "platform/desktop.h"

namespace murmia::platform {

std::int32_t hresult_from_win32(std::uint32_t code) {
  // A set top bit reads as negative, so existing failure HRESULTs pass unchanged.
  if (static_cast<std::int32_t>(code) <= 0) return static_cast<std::int32_t>(code);
  return static_cast<std::int32_t>((code & 0x0000FFFFu) | 0x80070000u);
}

}  // namespace murmia::platform
