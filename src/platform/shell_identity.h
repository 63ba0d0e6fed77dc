// The identity the process gives the Windows shell, under which the taskbar and the notifications group it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace murmia::platform {

// SetCurrentProcessExplicitAppUserModelID; the HRESULT of a failed call.
std::expected<void, std::int32_t> set_explicit_app_user_model_id(std::u16string_view id);

}  // namespace murmia::platform
