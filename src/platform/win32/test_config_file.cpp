/*
 * Accepts a test configuration file only if it is a regular file, belongs to the user this process
 * runs as, and has no allow entry in its DACL giving write rights to others. The checks run in
 * that order and the first to fail decides the error, a fragment worded to follow the file's name.
 * The user's SID read for the owner check serves again when the entries are compared.
 */
#include "platform/detail/test_config_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/win32/win32_text.h"

namespace murmia::platform::detail {
namespace {

// The user this process runs as.
std::vector<unsigned char> process_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // A SID varies in length, so the first call only asks for the size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!read) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  // `User.Sid` points into `buffer`, so the SID is copied out before that goes.
  std::vector<unsigned char> sid(::GetLengthSid(user->User.Sid));
  ::CopySid(static_cast<DWORD>(sid.size()), sid.data(), user->User.Sid);
  return sid;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type); }

}  // namespace

std::expected<void, std::string> check_test_config_file(const std::string& file) {
  const std::wstring path = win32::to_wide(file);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(": " + win32::last_win32_error().text);
  // The attributes are those of a symbolic link itself, not its target, so a link is refused here.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return std::unexpected(std::string(" is not a regular file"));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return std::unexpected(": " + win32::io_error_from_win32(status).text);
  // `owner` and `dacl` point into the descriptor, which must therefore live until the last entry
  // is checked.
  const std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  auto user = process_user();
  if (user.empty() || !owner || !::EqualSid(owner, user.data())) {
    return std::unexpected(std::string(" belongs to another user"));
  }
  // No DACL grants everyone everything.
  if (!dacl) return std::unexpected(std::string(" is writable by others"));
  constexpr ACCESS_MASK writes =
      FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
  // An empty DACL grants nothing, so it passes with no rounds.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Inherit-only entries apply to children, not to this object.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & writes) == 0) continue;
    // The SID lies inside the entry, starting at `SidStart`.
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    // The user, the system and the administrators may change any of the user's files anyway.
    if (::EqualSid(who, user.data()) || is_well_known(who, WinLocalSystemSid) ||
        is_well_known(who, WinBuiltinAdministratorsSid) || is_well_known(who, WinCreatorOwnerSid)) {
      continue;
    }
    return std::unexpected(std::string(" is writable by others"));
  }
  return {};
}

}  // namespace murmia::platform::detail
