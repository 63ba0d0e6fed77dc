// Facts of the operating system on Windows: the display language, the environment (wide, as UTF-8), the roaming
// application data folder, the executable, the process id and the system's random source.
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <malloc.h>

#include "platform/detail/os_overrides.h"
#include "platform/os.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

// The UTF-8 form of a UTF-16 value, or nothing when it holds an unpaired surrogate.
std::optional<std::string> strict_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  return win32::to_utf8(wide);
}

}  // namespace

std::uint16_t get_user_default_ui_language() {
  if (auto overridden = detail::ui_language_override()) return *overridden;
  return GetUserDefaultUILanguage();
}

std::optional<std::string> env(std::string_view name) {
  if (auto overridden = detail::env_override(name)) return *overridden;
  const std::wstring wide_name = win32::to_wide(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (n >= size) return std::nullopt;  // changed between the two calls
  value.resize(n);
  return strict_utf8(value);
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  PWSTR roaming = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
  if (FAILED(hr) || !roaming) {
    if (roaming) CoTaskMemFree(roaming);
    return std::unexpected(std::string("could not determine the application data folder"));
  }
  std::filesystem::path base(roaming);
  CoTaskMemFree(roaming);
  return base / win32::to_wide(identifier);
}

// The Windows heap is one per process already.
void bound_allocator_arenas() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  auto args = process_arguments();
  if (args.empty()) return {argv, argv + argc};
  return args;
}

std::vector<std::string> process_arguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return {};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win32::to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

std::filesystem::path current_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

void release_free_memory() {
  // The C runtime's heap first (it returns what it can to the process heap), then the process heap's free blocks.
  (void)_heapmin();
  (void)HeapCompact(GetProcessHeap(), 0);
}

std::expected<void, IoError> fill_random(std::span<std::byte> out) {
  if (auto failure = detail::take_random_failure()) return std::unexpected(std::move(*failure));
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(IoError{EIO, "the system's random source failed (NTSTATUS " +
                                                            std::to_string(static_cast<long>(status)) + ")"});
    done += chunk;
  }
  return {};
}

}  // namespace murmia::platform
