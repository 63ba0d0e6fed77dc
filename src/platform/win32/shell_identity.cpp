// The identity the process gives the Windows shell (SetCurrentProcessExplicitAppUserModelID).
#include "platform/shell_identity.h"

#include <windows.h>
#include <shobjidl.h>

#include <string>

namespace murmia::platform {

std::expected<void, std::int32_t> set_explicit_app_user_model_id(std::u16string_view id) {
  const std::wstring wide(id.begin(), id.end());
  const HRESULT hr = SetCurrentProcessExplicitAppUserModelID(wide.c_str());
  if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
  return {};
}

}  // namespace murmia::platform
