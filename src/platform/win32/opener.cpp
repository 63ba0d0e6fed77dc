// The opener on Windows: the shell's "open" of an existing folder (Explorer) or of a web address (the default
// browser), through ShellExecuteExW, which starts it and does not wait.
#include "platform/opener.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

std::expected<void, std::string> shell_open(const std::wstring& target) {
  // The shell may hand the work to COM objects of its own; a thread without COM gets it for the call.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ShellExecuteExW(&info);
  const DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) return std::unexpected(win32::io_error_from_win32(code).text);
  return {};
}

class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& folder) override {
    if (auto ok = check_openable_folder(folder); !ok) return ok;
    std::error_code ec;
    const auto full = std::filesystem::absolute(folder, ec);
    return shell_open((ec ? folder : full).wstring());
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (auto ok = check_openable_url(url); !ok) return ok;
    return shell_open(win32::to_wide(url));
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() {
  static auto opener = std::make_shared<SystemOpener>();
  return opener;
}

}  // namespace murmia::platform
