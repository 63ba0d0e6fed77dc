// The Windows starts of a setup program: the shell's "open", or a test's command through CreateProcessW.
#include "platform/detail/installer_backend.h"

#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

// One argument as the C runtime's command-line parser reads it back: quoted when it has to be, with the
// backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const auto& a : arguments) {
    if (!line.empty()) line += L' ';
    line += quoted(win32::to_wide(a));
  }
  return line;
}

// The system's text of a failed start, without the "(os error N)" the file errors carry.
std::string failure_text(DWORD code) {
  std::string text = win32::io_error_from_win32(code).text;
  if (const auto cut = text.rfind(" (os error "); cut != std::string::npos) text.erase(cut);
  return text;
}

// The text of a failed shell start by the shell's own code (ShellExecute's return value, which the extended call
// leaves in hInstApp): the system's text where the code is a system error, the shell's meaning otherwise.
std::string shell_failure_text(INT_PTR code) {
  switch (code) {
    case 0:
      return "the system is out of memory or resources";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case SE_ERR_ACCESSDENIED:
    case SE_ERR_OOM:
    case ERROR_BAD_FORMAT:
      return failure_text(static_cast<DWORD>(code));
    case SE_ERR_SHARE:
      return "a sharing violation occurred";
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return "no application is associated with the installer";
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return "the DDE transaction failed";
    case SE_ERR_DLLNOTFOUND:
      return "the specified DLL was not found";
    default:
      return fmt::format("ShellExecuteW failed with code {}", code);
  }
}

}  // namespace

namespace detail {

// The shell's "open" of the setup program, shown normally.
std::expected<void, std::string> shell_open_installer(const InstallerLaunch& launch) {
  const std::wstring file = win32::to_wide(launch.file);
  const std::wstring parameters = command_line(launch.arguments);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    const DWORD last_error = ::GetLastError();
    const auto code = reinterpret_cast<INT_PTR>(info.hInstApp);
    return std::unexpected(code > 32 ? failure_text(last_error) : shell_failure_text(code));
  }
  return {};
}

// The test's command, started, not waited for.
std::expected<void, std::string> start_installer_command(const std::vector<std::string>& argv) {
  std::wstring line = command_line(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return std::unexpected(failure_text(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace detail
std::optional<std::filesystem::path> earlier_setup_programs_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  return folder;
}

}  // namespace murmia::platform
