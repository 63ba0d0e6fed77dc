// Windows' part of the framework's windows. No web view is embedded: the labelled window is a desktop window of
// the program's, and when it is shown after being hidden its page opens as an application window of Edge
// (`msedge --app=<address>`, found through the shell's App Paths entry) or, without Edge, in the default browser
// (the shell's "open" of the address). The page's address carries the window's secret, so it is handed only to the
// browser and never logged.
#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "platform/detail/webview_backend.h"
#include "platform/log.h"
#include "platform/opener.h"
#include "platform/page_host.h"
#include "platform/test_switch.h"
#include "platform/webview_window.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

constexpr std::string_view window_log_target = "murmia_lib::platform::window";

struct Launcher {
  std::mutex mutex;
  detail::WindowPageLauncher replacement;
};

Launcher& launcher() {
  static Launcher* l = new Launcher();
  return *l;
}

// Edge's executable as the shell's App Paths entry names it (the user's first, then the machine's).
std::optional<std::wstring> edge_executable() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t path[4 * MAX_PATH];
    DWORD size = sizeof path;
    if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                     RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS) {
      continue;
    }
    std::wstring exe(path);
    if (exe.size() >= 2 && exe.front() == L'"' && exe.back() == L'"') exe = exe.substr(1, exe.size() - 2);
    const DWORD attributes = GetFileAttributesW(exe.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return exe;
  }
  return std::nullopt;
}

std::expected<void, std::string> open_app_window(const std::wstring& edge, const std::string& url) {
  // The address was checked (http, no blanks or quotes), so it stands in the command line as one argument.
  std::wstring command = L"\"" + edge + L"\" --app=" + win32::to_wide(url);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(edge.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return std::unexpected(win32::last_win32_error().text);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

std::expected<void, std::string> open_page(const std::string& url) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  if (auto edge = edge_executable()) {
    if (open_app_window(*edge, url)) return {};
  }
  return system_opener()->open_url(url);
}

}  // namespace

bool webview_windows_show_pages() { return false; }

namespace detail {

std::optional<std::string> webview_operation_failure(Hwnd, std::string_view) { return std::nullopt; }

void set_window_page_launcher(WindowPageLauncher replacement) {
  std::lock_guard lock(launcher().mutex);
  launcher().replacement = std::move(replacement);
}

void show_window_page(const AppHandle& app, std::string_view label, bool was_visible) {
  if (was_visible) return;
  auto host = page_host_of(app);
  if (!host) return;
  auto url = host->window_url(label);
  if (!url) return;
  WindowPageLauncher replacement;
  {
    std::lock_guard lock(launcher().mutex);
    replacement = launcher().replacement;
  }
  if (replacement) {
    replacement(label, *url);
    return;
  }
  // Under the test switch the test opens the page itself, at the address the program prints.
  if (test_switch_on()) return;
  if (auto opened = open_page(*url); !opened) {
    log::warn(window_log_target, "the window's page could not be opened in the browser",
              {{"label", label}, {"error", opened.error()}});
  }
}

}  // namespace detail
}  // namespace murmia::platform
