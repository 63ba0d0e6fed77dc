// The registry in the shape the Windows calls have: hives, keys opened with an access mask, values with raw
// UTF-16 names and raw bytes, LSTATUS codes. On Linux it is an in-memory simulation (HKCU and HKLM, with the Run
// and Explorer\StartupApproved\Run keys present and empty). Tests plant values and faults through
// platform/testing/registry_probe.h on both systems.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmia::platform {

enum class Hive : std::uint8_t { current_user, local_machine };

using LStatus = std::int32_t;
inline constexpr LStatus error_success = 0;
inline constexpr LStatus error_file_not_found = 2;
inline constexpr LStatus error_access_denied = 5;
inline constexpr LStatus error_no_more_items = 259;

inline constexpr std::uint32_t key_read = 0x20019;
inline constexpr std::uint32_t key_set_value = 0x0002;

namespace reg {
inline constexpr std::uint32_t sz = 1;
inline constexpr std::uint32_t expand_sz = 2;
inline constexpr std::uint32_t binary = 3;
inline constexpr std::uint32_t dword = 4;
inline constexpr std::uint32_t multi_sz = 7;
}  // namespace reg

inline constexpr std::u16string_view run_key_path = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view startup_approved_run_key_path =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// An open key; closed by reg_close_key.
struct HKey {
  Hive hive = Hive::current_user;
  std::u16string path;
  std::uint32_t access = 0;
  std::uintptr_t handle = 0;  // the system's key handle (0 in the simulation)
};

struct RegValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

std::expected<HKey, LStatus> reg_open_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access);
// RegCreateKeyExW: opens the key, making it (and the keys above it) when missing.
std::expected<HKey, LStatus> reg_create_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access);
// The value at `index` in the key's order; error_no_more_items past the last.
LStatus reg_enum_value(const HKey& key, std::uint32_t index, RegValue& out);
LStatus reg_query_value_ex(const HKey& key, std::u16string_view name, RegValue& out);
// Needs key_set_value.
LStatus reg_set_value_ex(const HKey& key, std::u16string_view name, std::uint32_t type,
                         std::span<const std::uint8_t> data);
LStatus reg_delete_value(const HKey& key, std::u16string_view name);
void reg_close_key(HKey& key);

// RegOpenKeyExW under HKEY_CURRENT_USER with the path as UTF-16.
std::expected<HKey, LStatus> open_current_user_key(std::string_view path, std::uint32_t access);

// The system's text of an error code (FormatMessage): English texts, "Unknown error (0x…)" for other codes.
std::string system_message(LStatus code);

}  // namespace murmia::platform
