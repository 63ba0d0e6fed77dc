// Windows' part of the framework's windows. No web view is embedded: the labelled window is a hidden desktop
// window of the program's that keeps the window's procedure, listeners and close requests, and its page is shown
// by a Chromium-based browser (Edge, else Chrome, found through the shell's App Paths) as an application window
// (`--app=`) in a profile of the program's own (%LOCALAPPDATA%\Murmia\browser), in a job object that ends the
// browser's processes with the program. The browser's top-level window of that job is adopted: showing, hiding,
// focusing, placing, minimising and maximising the labelled window act on it, and when the user closes it the
// labelled window gets a close request after the fact. The address on the browser's command line, which every
// process of the user can read, is a one-time launch address, never the window's secret. Without such a browser
// the default browser opens the page (the shell's "open"), and nothing is adopted.
#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <map>
#include <mutex>

#include "platform/detail/webview_backend.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/opener.h"
#include "platform/page_host.h"
#include "platform/test_switch.h"
#include "platform/webview_window.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/win32_handle.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

constexpr std::string_view window_log_target = "murmia_lib::platform::window";

// How long a launched browser has to open its window, how often it is looked for meanwhile, and how often an
// adopted window is checked for having gone.
constexpr auto adoption_deadline = std::chrono::seconds(60);
constexpr auto adoption_period = std::chrono::milliseconds(100);
constexpr auto watch_period = std::chrono::milliseconds(250);

using win32::Handle;

// The browser that shows one labelled window's page. Used on the main thread only; the mutex guards the lookups
// other threads make (the file dialogs' owner).
struct BrowserPage {
  Hwnd own = 0;  // the program's hidden window of the label
  Handle job;    // kills the browser's processes when the last handle closes, at the program's end at the latest
  DWORD process_id = 0;
  HWND adopted = nullptr;
  bool launching = false;
  Instant launched_at{};
  MainLoop::TimerId timer = 0;
};

struct Browsers {
  std::mutex mutex;
  std::map<std::string, BrowserPage, std::less<>> by_label;
};

// The operations' failures a test scripted (platform/testing/window_probe.h); none for the program.
struct ScriptedFailures {
  std::mutex mutex;
  std::map<std::pair<Hwnd, std::string>, std::string, std::less<>> by_operation;
};

ScriptedFailures& scripted_failures() {
  static auto* f = new ScriptedFailures();  // window messages may still arrive while statics go away
  return *f;
}

Browsers& browsers() {
  static Browsers* b = new Browsers();  // window messages may still arrive while statics go away
  return *b;
}

// Whether a test asked for the browser under the test switch (otherwise the test opens the page itself).
bool browser_under_test_switch() {
  const TestConfig* config = test_config();
  if (!config) return true;
  auto it = config->values.find("open_pages_in_browser");
  return it != config->values.end() && it->is_boolean() && it->get<bool>();
}

// The executable an App Paths entry names (the user's first, then the machine's), when it is an existing file.
std::optional<std::wstring> app_path(const wchar_t* name) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + name;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t path[4 * MAX_PATH];
    DWORD size = sizeof path;
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS) continue;
    std::wstring exe(path);
    if (exe.size() >= 2 && exe.front() == L'"' && exe.back() == L'"') exe = exe.substr(1, exe.size() - 2);
    const DWORD attributes = GetFileAttributesW(exe.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return exe;
  }
  return std::nullopt;
}

std::optional<std::wstring> chromium_executable() {
  if (auto edge = app_path(L"msedge.exe")) return edge;
  return app_path(L"chrome.exe");
}

// The browser profile of the program's own, made when missing.
std::expected<std::wstring, std::string> browser_profile() {
  PWSTR local = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
  if (FAILED(hr) || !local) {
    if (local) CoTaskMemFree(local);
    return std::unexpected(std::string("the local application data folder is unknown"));
  }
  std::wstring folder = std::wstring(local) + L"\\Murmia\\browser";
  CoTaskMemFree(local);
  const int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
    return std::unexpected(win32::io_error_from_win32(static_cast<unsigned long>(made)).text);
  }
  return folder;
}

// A job whose processes end when its last handle closes.
std::expected<Handle, std::string> kill_on_close_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return std::unexpected(win32::last_win32_error().text);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(win32::last_win32_error().text);
  }
  return job;
}

// Starts the browser on the launch address, suspended until it is in the job. Answers the job and the process id.
std::expected<std::pair<Handle, DWORD>, std::string> launch_browser(const std::wstring& exe, const std::string& url) {
  auto profile = browser_profile();
  if (!profile) return std::unexpected(profile.error());
  auto job = kill_on_close_job();
  if (!job) return std::unexpected(job.error());
  // The address was checked (http, no blanks or quotes) and the profile's folder holds no quote, so each stands in
  // the command line as one argument.
  std::wstring command = L"\"" + exe + L"\" \"--user-data-dir=" + *profile +
                         L"\" --no-first-run --no-default-browser-check --app=" + win32::to_wide(url);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CREATE_NO_WINDOW: a browser started from a console program gets no console window of its own, which would be
  // the first window of the job.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return std::unexpected(win32::last_win32_error().text);
  }
  Handle thread(process.hThread);
  Handle child(process.hProcess);
  if (!AssignProcessToJobObject(job->h, child.h)) {
    auto error = win32::last_win32_error().text;
    TerminateProcess(child.h, 1);
    return std::unexpected(error);
  }
  ResumeThread(thread.h);
  // The browser may bring its window to the front while the program is the one the user acted on.
  AllowSetForegroundWindow(process.dwProcessId);
  return std::pair{std::move(*job), process.dwProcessId};
}

bool in_job(HANDLE job, DWORD process_id) {
  // Wine answers the job question only on a handle with the full query right.
  Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, process_id));
  if (!process.h) process = Handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process.h) return false;
  BOOL inside = FALSE;
  return IsProcessInJob(process.h, job, &inside) && inside;
}

// The first shown, unowned top-level window of one of the job's processes.
HWND find_browser_window(HANDLE job) {
  struct Search {
    HANDLE job;
    HWND found = nullptr;
  } search{job};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
        if (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return TRUE;
        DWORD process_id = 0;
        GetWindowThreadProcessId(window, &process_id);
        if (process_id == 0 || process_id == GetCurrentProcessId() || !in_job(s.job, process_id)) return TRUE;
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void stop_timer(const AppHandle& app, BrowserPage& page) {
  if (page.timer) app.main_loop().cancel_timer(page.timer);
  page.timer = 0;
}

// The browser's window takes the place the program gave its own window (centred on the monitor the user works
// on, in the configured size), comes to the front and has the keyboard focus.
void adopt(BrowserPage& page, HWND window) {
  page.adopted = window;
  page.launching = false;
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  page.process_id = process_id;
  RECT place{};
  if (GetWindowRect(win32::to_hwnd(page.own), &place) && place.right > place.left && place.bottom > place.top) {
    SetWindowPos(window, nullptr, place.left, place.top, place.right - place.left, place.bottom - place.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(window, SW_SHOW);
  AllowSetForegroundWindow(process_id);
  SetForegroundWindow(window);
  log::info(window_log_target, "the browser's window shows the page", {{"process", std::to_string(process_id)}});
}

void watch(const AppHandle& app, const std::string& label);

void start_watching(const AppHandle& app, BrowserPage& page, const std::string& label, Duration period) {
  stop_timer(app, page);
  page.timer = app.main_loop().add_timer(period, period, [app, label] { watch(app, label); });
}

// Looks for the launched browser's window, and once adopted, for its end.
void watch(const AppHandle& app, const std::string& label) {
  Hwnd closed_own = 0;
  {
    std::lock_guard lock(browsers().mutex);
    auto it = browsers().by_label.find(label);
    if (it == browsers().by_label.end()) return;
    BrowserPage& page = it->second;
    if (page.launching) {
      if (HWND window = find_browser_window(page.job.h)) {
        adopt(page, window);
        start_watching(app, page, label, watch_period);
      } else if (std::chrono::steady_clock::now() - page.launched_at > adoption_deadline) {
        log::warn(window_log_target, "the browser opened no window for the page", {{"label", label}});
        page.launching = false;
        stop_timer(app, page);
      }
      return;
    }
    if (page.adopted && !IsWindow(page.adopted)) {
      // Closed with the browser's own controls: the program's window is asked to close, after the fact.
      page.adopted = nullptr;
      stop_timer(app, page);
      closed_own = page.own;
    }
  }
  if (closed_own) (void)post_message(closed_own, wm::close, 0, 0);
}

std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  return system_opener()->open_url(url);
}

void open_page(const AppHandle& app, std::string_view label, Hwnd own) {
  auto host = detail::page_host_of(app);
  if (!host) return;
  auto url = host->launch_url(label);
  if (!url) return;
  if (auto ok = check_openable_url(*url); !ok) return;
  if (auto exe = chromium_executable()) {
    auto launched = launch_browser(*exe, *url);
    if (launched) {
      std::lock_guard lock(browsers().mutex);
      BrowserPage& page = browsers().by_label[std::string(label)];
      page.own = own;
      page.job = std::move(launched->first);
      page.process_id = launched->second;
      page.adopted = nullptr;
      page.launching = true;
      page.launched_at = std::chrono::steady_clock::now();
      start_watching(app, page, std::string(label), adoption_period);
      return;
    }
    log::warn(window_log_target, "the browser could not be started for the page",
              {{"label", label}, {"error", launched.error()}});
  }
  if (auto opened = open_in_default_browser(*url); !opened) {
    log::warn(window_log_target, "the window's page could not be opened in the browser",
              {{"label", label}, {"error", opened.error()}});
  }
}

// The adopted window of the program's window, if it is still there.
HWND adopted_of(Hwnd own) {
  std::lock_guard lock(browsers().mutex);
  for (auto& [label, page] : browsers().by_label) {
    if (page.own == own && page.adopted && IsWindow(page.adopted)) return page.adopted;
  }
  return nullptr;
}

}  // namespace

bool webview_windows_show_pages() { return false; }
bool pages_in_browser_frame() { return browser_under_test_switch(); }

namespace win32 {
HWND adopted_main_window() {
  std::lock_guard lock(browsers().mutex);
  auto it = browsers().by_label.find("main");
  if (it == browsers().by_label.end() || !it->second.adopted || !IsWindow(it->second.adopted)) return nullptr;
  return it->second.adopted;
}
}  // namespace win32

namespace detail {

std::optional<std::string> webview_operation_failure(Hwnd window, std::string_view operation) {
  std::lock_guard lock(scripted_failures().mutex);
  auto it = scripted_failures().by_operation.find(std::pair{window, std::string(operation)});
  if (it == scripted_failures().by_operation.end()) return std::nullopt;
  return it->second;
}

void script_webview_operation_failure(Hwnd window, std::string operation, std::string text) {
  std::lock_guard lock(scripted_failures().mutex);
  scripted_failures().by_operation[std::pair{window, std::move(operation)}] = std::move(text);
}

void clear_webview_operation_failures() {
  std::lock_guard lock(scripted_failures().mutex);
  scripted_failures().by_operation.clear();
}

void show_labelled_window(const AppHandle& app, std::string_view label, Hwnd window) {
  if (!browser_under_test_switch()) {
    // Under the test switch the test opens the page itself, at the address the program prints, and the program's
    // own window stands for it.
    show_window(window, ShowCommand::show);
    return;
  }
  if (HWND adopted = adopted_of(window)) {
    if (IsIconic(adopted)) ShowWindow(adopted, SW_RESTORE);
    ShowWindow(adopted, SW_SHOW);
    return;
  }
  {
    std::lock_guard lock(browsers().mutex);
    auto it = browsers().by_label.find(label);
    if (it != browsers().by_label.end() && it->second.launching) return;  // its window will be shown when it opens
  }
  open_page(app, label, window);
}

Hwnd surface_of(Hwnd window) {
  if (HWND adopted = adopted_of(window)) return win32::of_hwnd(adopted);
  return window;
}

void focus_surface(Hwnd surface) {
  DWORD process_id = 0;
  if (GetWindowThreadProcessId(win32::to_hwnd(surface), &process_id) && process_id != GetCurrentProcessId()) {
    AllowSetForegroundWindow(process_id);
  }
  set_foreground_window(surface);
}

}  // namespace detail
}  // namespace murmia::platform
