// Desktop notifications on Windows, as notification-area balloons (Shell_NotifyIconW with NIF_INFO), which
// Windows 10 and later show as toasts and which Wine and older systems show as balloons. One thread of the process
// owns a hidden window for them; each toast gets an icon id of its own (none the notification-area icon of the
// tray uses), shown while its balloon is up and removed once the balloon is answered: a click activates it, a
// time-out or a hide by the shell dismisses it.
#include "platform/toast.h"

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/win32/toast_record.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

constexpr UINT toast_callback = WM_APP + 0x54;
constexpr UINT show_request = WM_APP + 0x55;
// Icon ids of the notifications, far from the tray's own.
constexpr UINT first_toast_icon = 0x4D540000;
constexpr wchar_t notification_window_class[] = L"Murmia.Notifications";

struct Shown {
  std::string title;
  std::string body;
  std::optional<ToastResponse> response;
};

struct ShowRequest {
  std::size_t index;
  std::wstring title;
  std::wstring body;
  bool done = false;
  std::optional<std::string> failure;
};

struct Notifier {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Shown> shown;
  HWND window = nullptr;
  bool started = false;
  std::optional<std::string> start_failure;
};

Notifier& notifier() {
  static Notifier* n = new Notifier();  // toast threads are detached and may outlive statics
  return *n;
}

void answer(std::size_t index, ToastResponse response) {
  Notifier& n = notifier();
  {
    std::lock_guard lock(n.mutex);
    if (index >= n.shown.size() || n.shown[index].response) return;
    n.shown[index].response = std::move(response);
  }
  n.cv.notify_all();
}

void remove_icon(HWND window, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  Shell_NotifyIconW(NIM_DELETE, &data);
}

void copy_text(wchar_t* to, std::size_t capacity, const std::wstring& text) {
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), n, to);
  to[n] = L'\0';
}

std::optional<std::string> add_balloon(HWND window, ShowRequest& request) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = first_toast_icon + static_cast<UINT>(request.index);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
  data.uCallbackMessage = toast_callback;
  data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  copy_text(data.szTip, std::size(data.szTip), L"Murmia");
  copy_text(data.szInfoTitle, std::size(data.szInfoTitle), request.title);
  copy_text(data.szInfo, std::size(data.szInfo), request.body);
  data.dwInfoFlags = NIIF_INFO;
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    return std::string("the notification area did not take the notification");
  }
  return std::nullopt;
}

LRESULT CALLBACK notifier_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == show_request) {
    auto* request = reinterpret_cast<ShowRequest*>(lparam);
    request->failure = add_balloon(window, *request);
    Notifier& n = notifier();
    {
      std::lock_guard lock(n.mutex);
      request->done = true;
    }
    n.cv.notify_all();
    return 0;
  }
  if (msg == toast_callback) {
    // Without NIM_SETVERSION the icon id comes in wParam and the event in lParam.
    const UINT id = static_cast<UINT>(wparam);
    if (id < first_toast_icon) return 0;
    const std::size_t index = id - first_toast_icon;
    std::optional<ToastResponse> response;
    switch (static_cast<UINT>(lparam)) {
      case NIN_BALLOONUSERCLICK:
        response = ToastActivated{};
        break;
      case NIN_BALLOONTIMEOUT:
        response = ToastDismissed{ToastDismissed::Reason::timed_out};
        break;
      case NIN_BALLOONHIDE:
        response = ToastDismissed{ToastDismissed::Reason::application_hidden};
        break;
      default:
        break;
    }
    if (response) {
      remove_icon(window, id);
      answer(index, std::move(*response));
    }
    return 0;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}

// Starts the notifier's thread once; answers its window, or the text of why there is none.
std::expected<HWND, std::string> notifier_window() {
  Notifier& n = notifier();
  std::unique_lock lock(n.mutex);
  if (!n.started) {
    n.started = true;
    std::thread([] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = notifier_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = notification_window_class;
      RegisterClassExW(&wc);
      HWND window = CreateWindowExW(0, notification_window_class, L"Murmia notifications", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, GetModuleHandleW(nullptr), nullptr);
      const DWORD code = GetLastError();
      Notifier& n = notifier();
      {
        std::lock_guard lock(n.mutex);
        n.window = window;
        if (!window) n.start_failure = win32::io_error_from_win32(code).text;
      }
      n.cv.notify_all();
      if (!window) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }).detach();
  }
  n.cv.wait(lock, [&] { return n.window || n.start_failure; });
  if (!n.window) return std::unexpected(*n.start_failure);
  return n.window;
}

}  // namespace

std::expected<void, std::string> Toast::show() {
  auto window = notifier_window();
  if (!window) return std::unexpected(window.error());
  Notifier& n = notifier();
  ShowRequest request;
  {
    std::lock_guard lock(n.mutex);
    request.index = n.shown.size();
    n.shown.push_back({title_, body_, std::nullopt});
  }
  request.title = win32::to_wide(title_);
  request.body = win32::to_wide(body_);
  if (!PostMessageW(*window, show_request, 0, reinterpret_cast<LPARAM>(&request))) {
    answer(request.index, ToastChannelClosed{});
    return std::unexpected(win32::last_win32_error().text);
  }
  {
    std::unique_lock lock(n.mutex);
    n.cv.wait(lock, [&] { return request.done; });
  }
  if (request.failure) {
    answer(request.index, ToastChannelClosed{});
    return std::unexpected(*request.failure);
  }
  shown_index_ = request.index;
  log::info("murmia_lib::notify", "toast shown", {{"title", title_}, {"body", body_}});
  return {};
}

ToastResponse Toast::wait_first_response() {
  Notifier& n = notifier();
  std::unique_lock lock(n.mutex);
  if (shown_index_ >= n.shown.size()) return ToastChannelClosed{};
  const std::size_t index = shown_index_;
  n.cv.wait(lock, [&] { return n.shown[index].response.has_value(); });
  return *n.shown[index].response;
}

namespace win32 {
std::vector<test_desk::Notification> notifications_shown() {
  Notifier& n = notifier();
  std::lock_guard lock(n.mutex);
  std::vector<test_desk::Notification> out;
  for (const auto& shown : n.shown) {
    // A toast whose show failed is answered at once with a closed channel and is not listed.
    if (shown.response && std::holds_alternative<ToastChannelClosed>(*shown.response)) continue;
    out.push_back({shown.title, shown.body, std::string(toast_app_id)});
  }
  return out;
}
}  // namespace win32

}  // namespace murmia::platform
