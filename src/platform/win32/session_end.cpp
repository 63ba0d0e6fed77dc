// The end of the user's session on Windows: before a log-off, a restart or a shut-down the system asks every
// top-level window whether the session may end (WM_QUERYENDSESSION), then tells it the outcome (WM_ENDSESSION).
// The program hears it on a hidden top-level window of a thread of its own, so that holding WM_ENDSESSION while
// the orderly exit runs holds none of the program's loops: the exit ends the process while the message is held,
// and the system sees the program gone rather than one that answered and still runs.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/quit_signals.h"
#include "platform/test_desk.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

constexpr std::string_view session_log_target = "murmia_lib::session";
const wchar_t* const session_window_class = L"MurmiaSessionWindow";

struct SessionWatch {
  std::mutex mutex;
  std::condition_variable ready;
  std::function<void()> on_ending;
  bool told = false;
  bool started = false;
  bool made = false;  // the thread has tried to make its window
  HWND window = nullptr;
};

SessionWatch& session_watch() {
  static auto* watch = new SessionWatch;  // its thread runs until the process ends
  return *watch;
}

void tell_once() {
  SessionWatch& watch = session_watch();
  std::function<void()> on_ending;
  {
    std::lock_guard lock(watch.mutex);
    if (watch.told) return;
    watch.told = true;
    on_ending = watch.on_ending;
  }
  // Nothing may travel from here into the system's message dispatch.
  try {
    if (on_ending) on_ending();
  } catch (...) {
  }
}

LRESULT CALLBACK session_window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      tell_once();
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) {
        tell_once();
        // The system may end the process as soon as this returns: the exit ends it first, while this waits.
        Sleep(static_cast<DWORD>(std::chrono::milliseconds(session_end_hold).count()));
      }
      return 0;
    case WM_CLOSE:
      // Only the process's end takes the window away: closed, the session's end would go unheard.
      return 0;
    default:
      return DefWindowProcW(window, msg, wparam, lparam);
  }
}

void run_session_window() {
  SessionWatch& watch = session_watch();
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = session_window_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = session_window_class;
  HWND window = nullptr;
  DWORD failure = 0;
  if (RegisterClassExW(&cls) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
    // Hidden and without a taskbar button; not a message-only window, which the session's end never reaches.
    window = CreateWindowExW(WS_EX_TOOLWINDOW, session_window_class, L"Murmia session", WS_POPUP, 0, 0, 0, 0, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  if (!window) failure = GetLastError();
  {
    std::lock_guard lock(watch.mutex);
    watch.window = window;
    watch.made = true;
  }
  watch.ready.notify_all();
  if (!window) {
    log::warn(session_log_target, "the end of the session cannot be watched",
              {{"error", win32::io_error_from_win32(failure).text}});
    return;
  }
  MSG m{};
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

HWND watch_window() {
  SessionWatch& watch = session_watch();
  std::lock_guard lock(watch.mutex);
  return watch.window;
}

}  // namespace

void watch_session_end(std::function<void()> on_ending) {
  SessionWatch& watch = session_watch();
  std::unique_lock lock(watch.mutex);
  watch.on_ending = std::move(on_ending);
  watch.told = false;
  if (!watch.started) {
    watch.started = true;
    std::thread(run_session_window).detach();
  }
  watch.ready.wait(lock, [&] { return watch.made; });
}

namespace test_desk {

std::optional<bool> query_end_session() {
  HWND window = watch_window();
  if (!window) return std::nullopt;
  return SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != FALSE;
}

bool cancel_end_session() {
  HWND window = watch_window();
  if (!window) return false;
  SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  return true;
}

}  // namespace test_desk
}  // namespace murmia::platform
