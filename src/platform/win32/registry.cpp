// The registry over the wide-character Win32 calls. Value names travel as raw UTF-16 (a lone surrogate included) and
// value data as the raw bytes the system holds; every call answers the system's LSTATUS unchanged.
#include <windows.h>

#include <fmt/format.h>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

HKEY root_of(Hive hive) { return hive == Hive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

HKEY handle_of(const HKey& key) { return reinterpret_cast<HKEY>(key.handle); }

// A NUL-terminated copy for the calls that take one.
std::wstring wide_of(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// A value name or data that changes size between the size query and the read is read again, a bounded number of
// times.
constexpr int read_attempts = 8;

}  // namespace

std::expected<HKey, LStatus> reg_open_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access) {
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExW(root_of(hive), wide_of(subkey).c_str(), 0, access, &opened);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<LStatus>(status));
  return HKey{hive, std::u16string(subkey), access, reinterpret_cast<std::uintptr_t>(opened)};
}

std::expected<HKey, LStatus> reg_create_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access) {
  HKEY opened = nullptr;
  const LSTATUS status = RegCreateKeyExW(root_of(hive), wide_of(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         access, nullptr, &opened, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<LStatus>(status));
  return HKey{hive, std::u16string(subkey), access, reinterpret_cast<std::uintptr_t>(opened)};
}

LStatus reg_enum_value(const HKey& key, std::uint32_t index, RegValue& out) {
  if (key.handle == 0) return ERROR_INVALID_HANDLE;
  DWORD max_name = 0;
  DWORD max_data = 0;
  LSTATUS status = RegQueryInfoKeyW(handle_of(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &max_name, &max_data, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  for (int attempt = 0; attempt < read_attempts; ++attempt) {
    std::wstring name(static_cast<std::size_t>(max_name) + 1, L'\0');
    std::vector<std::uint8_t> data(std::max<DWORD>(max_data, 1));
    DWORD name_units = static_cast<DWORD>(name.size());
    DWORD data_bytes = static_cast<DWORD>(data.size());
    DWORD type = 0;
    status = RegEnumValueW(handle_of(key), index, name.data(), &name_units, nullptr, &type, data.data(), &data_bytes);
    if (status == ERROR_MORE_DATA) {
      // The value grew since the key was measured: measure again, with room to spare.
      max_name = std::max<DWORD>(max_name * 2, 256);
      max_data = std::max<DWORD>(max_data * 2, data_bytes);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    out.name.assign(name.begin(), name.begin() + name_units);
    out.type = type;
    data.resize(data_bytes);
    out.data = std::move(data);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

LStatus reg_query_value_ex(const HKey& key, std::u16string_view name, RegValue& out) {
  if (key.handle == 0) return ERROR_INVALID_HANDLE;
  const std::wstring wide_name = wide_of(name);
  DWORD size = 0;
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(handle_of(key), wide_name.c_str(), nullptr, &type, nullptr, &size);
  for (int attempt = 0; attempt < read_attempts && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA); ++attempt) {
    std::vector<std::uint8_t> data(std::max<DWORD>(size, 1));
    DWORD read = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(handle_of(key), wide_name.c_str(), nullptr, &type, data.data(), &read);
    if (status == ERROR_MORE_DATA) {
      size = std::max<DWORD>(read, size * 2);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    data.resize(read);
    out.name = std::u16string(name);
    out.type = type;
    out.data = std::move(data);
    return ERROR_SUCCESS;
  }
  return status;
}

LStatus reg_set_value_ex(const HKey& key, std::u16string_view name, std::uint32_t type,
                         std::span<const std::uint8_t> data) {
  if (key.handle == 0) return ERROR_INVALID_HANDLE;
  if (data.size() > MAXDWORD) return ERROR_INVALID_PARAMETER;
  return RegSetValueExW(handle_of(key), wide_of(name).c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LStatus reg_delete_value(const HKey& key, std::u16string_view name) {
  if (key.handle == 0) return ERROR_INVALID_HANDLE;
  return RegDeleteValueW(handle_of(key), wide_of(name).c_str());
}

void reg_close_key(HKey& key) {
  if (key.handle != 0) RegCloseKey(handle_of(key));
  key.handle = 0;
  key.access = 0;
}

std::expected<HKey, LStatus> open_current_user_key(std::string_view path, std::uint32_t access) {
  return reg_open_key_ex(Hive::current_user, utf8_to_utf16(path), access);
}

std::string system_message(LStatus code) {
  const auto format = [code](DWORD language) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (n > 0 && buffer) message = win32::to_utf8(std::wstring_view(buffer, n));
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
    return message;
  };
  // English where the system has its English texts, else the system's own language.
  std::string message = format(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = format(0);
  if (message.empty()) message = fmt::format("Unknown error (0x{:X})", static_cast<std::uint32_t>(code));
  return message;
}

}  // namespace murmia::platform
