// The registry over the wide-character Win32 calls. Value names travel as raw UTF-16 (a lone surrogate included) and
// value data as the raw bytes the system holds; every call answers the system's LSTATUS unchanged.
//
// The tests' controls (platform/detail/registry_controls.h): once a test calls one, both hives are rooted in a key
// of the test process's own, HKEY_CURRENT_USER\Software\Murmia tests\<process id>\{current_user,local_machine}, so a
// test reads and writes the real registry without touching the user's own Run keys or needing a machine-wide key;
// the key is removed when the process ends. The faults a test armed answer in front of the system's calls. The
// program never calls the controls, so its calls always go to the system's hives.
#include <windows.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/detail/registry_controls.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

// A NUL-terminated copy for the calls that take one.
std::wstring wide_of(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The tests' roots of the hives and their faults; off (the system's hives) until a test control is called.
class TestRoots {
 public:
  ~TestRoots() {
    std::lock_guard lock(mutex_);
    if (on_) remove_tree();
  }

  // The hive's root: the system's, or the test's while the controls are on.
  HKEY root(Hive hive) {
    std::lock_guard lock(mutex_);
    if (!on_) return hive == Hive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    return roots_[index(hive)];
  }
  // Records the opening and answers the fault armed for it, if any (only while the controls are on).
  std::optional<LStatus> opening(Hive hive, std::u16string_view key, std::uint32_t access) {
    std::lock_guard lock(mutex_);
    if (!on_) return std::nullopt;
    return faults_.opening(hive, key, access);
  }
  std::optional<LStatus> call_fault(std::string_view call, std::u16string_view name) {
    std::lock_guard lock(mutex_);
    if (!on_) return std::nullopt;
    return faults_.call_fault(call, name);
  }

  // The controls' root of the hive, turning the controls on.
  HKEY control_root(Hive hive) {
    std::lock_guard lock(mutex_);
    if (!on_) start();
    return roots_[index(hive)];
  }
  void fail_open(Hive hive, std::u16string_view key, std::uint32_t access, LStatus code, std::size_t passing) {
    std::lock_guard lock(mutex_);
    if (!on_) start();
    faults_.fail_open(hive, key, access, code, passing);
  }
  void fail_call(std::string call, std::u16string name, LStatus code) {
    std::lock_guard lock(mutex_);
    if (!on_) start();
    faults_.fail_call(std::move(call), std::move(name), code);
  }
  std::vector<detail::RegistryOpen> opens() {
    std::lock_guard lock(mutex_);
    return faults_.opens();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    if (on_) remove_tree();
    start();
  }

 private:
  static std::size_t index(Hive hive) { return hive == Hive::local_machine ? 1 : 0; }

  // Both hives empty but for their Run and StartupApproved\Run keys, no faults, no openings.
  void start() {
    base_ = L"Software\\Murmia tests\\" + std::to_wstring(GetCurrentProcessId());
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    const wchar_t* names[2] = {L"current_user", L"local_machine"};
    for (std::size_t i = 0; i < 2; ++i) {
      roots_[i] = nullptr;
      const std::wstring path = base_ + L"\\" + names[i];
      RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &roots_[i], nullptr);
      for (std::u16string_view key : {run_key_path, startup_approved_run_key_path}) {
        HKEY made = nullptr;
        if (RegCreateKeyExW(roots_[i], wide_of(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &made, nullptr) == ERROR_SUCCESS) {
          RegCloseKey(made);
        }
      }
    }
    faults_.clear();
    on_ = true;
  }
  void remove_tree() {
    for (HKEY& root : roots_) {
      if (root) RegCloseKey(root);
      root = nullptr;
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, base_.c_str());
    // The parent goes with the last test process's key; one still holding another's stays.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Murmia tests");
    on_ = false;
  }

  std::mutex mutex_;
  bool on_ = false;
  std::wstring base_;
  HKEY roots_[2] = {nullptr, nullptr};
  detail::RegistryFaults faults_;
};

TestRoots& test_roots() {
  static TestRoots roots;
  return roots;
}

HKEY root_of(Hive hive) { return test_roots().root(hive); }

HKEY handle_of(const HKey& key) { return reinterpret_cast<HKEY>(key.handle); }

// A value name or data that changes size between the size query and the read is read again, a bounded number of
// times.
constexpr int read_attempts = 8;

// RegEnumValueW with the buffers measured and grown as the value needs.
LStatus enum_value(HKEY key, std::uint32_t index, RegValue& out) {
  DWORD max_name = 0;
  DWORD max_data = 0;
  LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &max_name, &max_data, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  for (int attempt = 0; attempt < read_attempts; ++attempt) {
    std::wstring name(static_cast<std::size_t>(max_name) + 1, L'\0');
    std::vector<std::uint8_t> data(std::max<DWORD>(max_data, 1));
    DWORD name_units = static_cast<DWORD>(name.size());
    DWORD data_bytes = static_cast<DWORD>(data.size());
    DWORD type = 0;
    status = RegEnumValueW(key, index, name.data(), &name_units, nullptr, &type, data.data(), &data_bytes);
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

}  // namespace

std::expected<HKey, LStatus> reg_open_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access) {
  if (auto fault = test_roots().opening(hive, subkey, access)) return std::unexpected(*fault);
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExW(root_of(hive), wide_of(subkey).c_str(), 0, access, &opened);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<LStatus>(status));
  return HKey{hive, std::u16string(subkey), access, reinterpret_cast<std::uintptr_t>(opened)};
}

std::expected<HKey, LStatus> reg_create_key_ex(Hive hive, std::u16string_view subkey, std::uint32_t access) {
  if (auto fault = test_roots().opening(hive, subkey, access)) return std::unexpected(*fault);
  HKEY opened = nullptr;
  const LSTATUS status = RegCreateKeyExW(root_of(hive), wide_of(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         access, nullptr, &opened, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<LStatus>(status));
  return HKey{hive, std::u16string(subkey), access, reinterpret_cast<std::uintptr_t>(opened)};
}

LStatus reg_enum_value(const HKey& key, std::uint32_t index, RegValue& out) {
  if (key.handle == 0) return ERROR_INVALID_HANDLE;
  RegValue value;
  const LStatus status = enum_value(handle_of(key), index, value);
  if (status != ERROR_SUCCESS) return status;
  if (auto fault = test_roots().call_fault("enum", value.name)) return *fault;
  out = std::move(value);
  return ERROR_SUCCESS;
}

LStatus reg_query_value_ex(const HKey& key, std::u16string_view name, RegValue& out) {
  if (key.handle == 0) return ERROR_INVALID_HANDLE;
  if ((key.access & key_read) == key_read) {
    if (auto fault = test_roots().call_fault("query", name)) return *fault;
  }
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
  if ((key.access & key_set_value) != 0) {
    if (auto fault = test_roots().call_fault("set", name)) return *fault;
  }
  return RegSetValueExW(handle_of(key), wide_of(name).c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LStatus reg_delete_value(const HKey& key, std::u16string_view name) {
  if (key.handle == 0) return ERROR_INVALID_HANDLE;
  if ((key.access & key_set_value) != 0) {
    if (auto fault = test_roots().call_fault("delete", name)) return *fault;
  }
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

namespace detail {

void registry_set_value(Hive hive, std::u16string_view key, RegValue value) {
  HKEY made = nullptr;
  if (RegCreateKeyExW(test_roots().control_root(hive), wide_of(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &made, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(made, wide_of(value.name).c_str(), 0, value.type, value.data.data(),
                 static_cast<DWORD>(value.data.size()));
  RegCloseKey(made);
}

std::vector<RegValue> registry_values(Hive hive, std::u16string_view key) {
  std::vector<RegValue> out;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(test_roots().control_root(hive), wide_of(key).c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
    return out;
  }
  for (std::uint32_t i = 0;; ++i) {
    RegValue value;
    if (enum_value(opened, i, value) != ERROR_SUCCESS) break;
    out.push_back(std::move(value));
  }
  RegCloseKey(opened);
  return out;
}

bool registry_key_exists(Hive hive, std::u16string_view key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(test_roots().control_root(hive), wide_of(key).c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(opened);
  return true;
}

void registry_delete_key(Hive hive, std::u16string_view key) {
  const HKEY root = test_roots().control_root(hive);
  RegDeleteTreeW(root, wide_of(key).c_str());
  RegDeleteKeyW(root, wide_of(key).c_str());
}

void registry_fail_open(Hive hive, std::u16string_view key, std::uint32_t access, LStatus code, std::size_t passing) {
  test_roots().fail_open(hive, key, access, code, passing);
}

void registry_fail_call(std::string call, std::u16string name, LStatus code) {
  test_roots().fail_call(std::move(call), std::move(name), code);
}

std::vector<RegistryOpen> registry_opens() { return test_roots().opens(); }

void registry_reset() { test_roots().reset(); }

}  // namespace detail
}  // namespace murmia::platform
