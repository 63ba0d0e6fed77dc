// Desktop notifications on Windows, as notification-area balloons (Shell_NotifyIconW with NIF_INFO), which
// Windows 10 and later show as toasts and which Wine and older systems show as balloons. A notification shows on
// the tray's own icon (NIM_MODIFY, with the program's icon in the balloon): no second icon, and its answer leaves the
// tray icon in place; a newer notification replaces the one showing, which is then dismissed as hidden. Only a
// process without a tray icon in the shell gives a notification an icon of its own, from a hidden window of a
// thread of the notifications, removed once the balloon is answered. A click activates the notification, a time-out
// or a hide by the shell dismisses it. Only open toasts are remembered, at most max_open_toasts of them.
#include "platform/toast.h"

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/detail/scripted_toasts.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/win32/toast_record.h"
#include "platform/win32/tray_state.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

constexpr UINT toast_callback = WM_APP + 0x54;
constexpr UINT show_request = WM_APP + 0x55;
// Icon ids of the notifications, far from the tray's own.
constexpr UINT first_toast_icon = 0x4D540000;
constexpr wchar_t notification_window_class[] = L"Murmia.Notifications";

struct ShowRequest {
  std::uint64_t id;
  std::wstring title;
  std::wstring body;
  bool done = false;
  std::optional<std::string> failure;
};

// An open toast: what its answer needs, nothing of its text.
struct Open {
  std::optional<ToastResponse> response;
};

struct Notifier {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, Open> open;  // by toast id, oldest first
  std::uint64_t next_id = 0;
  std::deque<test_desk::Notification> listed;  // the latest shown, for the test desk
  std::optional<std::uint64_t> on_tray;       // the toast the tray icon's balloon shows
  HWND window = nullptr;
  bool started = false;
  std::optional<std::string> start_failure;
};

Notifier& notifier() {
  static Notifier* n = new Notifier();  // toast threads are detached and may outlive statics
  return *n;
}

// Icon ids stay far from the tray's own; an id comes back only after 2^28 toasts, long after its toast closed.
constexpr std::uint64_t toast_icon_span = 0x10000000;
UINT icon_of(std::uint64_t id) { return first_toast_icon + static_cast<UINT>(id % toast_icon_span); }

// The open toast whose balloon carries `icon`, if any. Called with the lock held.
std::optional<std::uint64_t> toast_of_icon(Notifier& n, UINT icon) {
  for (const auto& [id, open] : n.open) {
    if (icon_of(id) == icon) return id;
  }
  return std::nullopt;
}

// Answers the open toast `id` (or the one whose balloon carries `icon`), once.
void answer_toast(std::optional<std::uint64_t> id, std::optional<UINT> icon, ToastResponse response) {
  Notifier& n = notifier();
  {
    std::lock_guard lock(n.mutex);
    if (!id && icon) id = toast_of_icon(n, *icon);
    if (!id) return;
    const auto it = n.open.find(*id);
    if (it == n.open.end() || it->second.response) return;
    it->second.response = std::move(response);
  }
  n.cv.notify_all();
}

void answer(UINT icon, ToastResponse response) { answer_toast(std::nullopt, icon, std::move(response)); }

void forget(std::uint64_t id) {
  Notifier& n = notifier();
  {
    std::lock_guard lock(n.mutex);
    n.open.erase(id);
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

// The shell's balloon event as the toast's answer.
std::optional<ToastResponse> balloon_response(UINT event) {
  switch (event) {
    case NIN_BALLOONUSERCLICK:
      return ToastActivated{};
    case NIN_BALLOONTIMEOUT:
      return ToastDismissed{ToastDismissed::Reason::timed_out};
    case NIN_BALLOONHIDE:
      return ToastDismissed{ToastDismissed::Reason::application_hidden};
    default:
      return std::nullopt;
  }
}

// The toast as the balloon of the tray's icon; the one it replaces is dismissed as hidden.
std::optional<std::string> show_on_tray(const win32::BalloonHost& host, const ShowRequest& request) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host.window;
  data.uID = win32::tray_icon_uid;
  data.uFlags = NIF_INFO;
  copy_text(data.szInfoTitle, std::size(data.szInfoTitle), request.title);
  copy_text(data.szInfo, std::size(data.szInfo), request.body);
  data.dwInfoFlags = host.icon ? (NIIF_USER | NIIF_LARGE_ICON) : NIIF_INFO;
  data.hBalloonIcon = host.icon;
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return std::string("the notification area did not take the notification");
  std::optional<std::uint64_t> replaced;
  {
    Notifier& n = notifier();
    std::lock_guard lock(n.mutex);
    replaced = std::exchange(n.on_tray, request.id);
  }
  if (replaced) answer_toast(*replaced, std::nullopt, ToastDismissed{ToastDismissed::Reason::application_hidden});
  return std::nullopt;
}

std::optional<std::string> add_balloon(HWND window, ShowRequest& request) {
  if (auto host = win32::tray_balloon_host()) return show_on_tray(*host, request);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = icon_of(request.id);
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
    if (auto response = balloon_response(static_cast<UINT>(lparam))) {
      remove_icon(window, id);
      answer(id, std::move(*response));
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
  if (detail::scripted_toasts_installed()) {
    auto id = detail::show_scripted_toast(title_, body_);
    if (!id) return std::unexpected(std::move(id.error()));
    shown_index_ = static_cast<std::size_t>(*id);
    log::info("murmia_lib::notify", "toast shown", {{"title", title_}, {"body", body_}});
    return {};
  }
  auto window = notifier_window();
  if (!window) return std::unexpected(window.error());
  Notifier& n = notifier();
  ShowRequest request;
  std::vector<std::uint64_t> closed;
  {
    std::lock_guard lock(n.mutex);
    request.id = n.next_id++;
    while (n.open.size() >= max_open_toasts) {
      closed.push_back(n.open.begin()->first);
      n.open.erase(n.open.begin());
    }
    n.open.emplace(request.id, Open{});
  }
  if (!closed.empty()) n.cv.notify_all();
  for (const std::uint64_t id : closed) remove_icon(*window, icon_of(id));
  request.title = win32::to_wide(title_);
  request.body = win32::to_wide(body_);
  if (!PostMessageW(*window, show_request, 0, reinterpret_cast<LPARAM>(&request))) {
    forget(request.id);
    return std::unexpected(win32::last_win32_error().text);
  }
  {
    std::unique_lock lock(n.mutex);
    n.cv.wait(lock, [&] { return request.done; });
  }
  if (request.failure) {
    forget(request.id);
    return std::unexpected(*request.failure);
  }
  shown_index_ = static_cast<std::size_t>(request.id);
  {
    std::lock_guard lock(n.mutex);
    n.listed.push_back({std::string(utf8_prefix(title_, listed_toast_text_bytes)),
                        std::string(utf8_prefix(body_, listed_toast_text_bytes)), std::string(toast_app_id)});
    while (n.listed.size() > listed_toasts) n.listed.pop_front();
  }
  log::info("murmia_lib::notify", "toast shown", {{"title", title_}, {"body", body_}});
  return {};
}

ToastResponse Toast::wait_first_response() {
  if (shown_index_ == static_cast<std::size_t>(-1)) return ToastChannelClosed{};
  if (detail::scripted_toasts_installed()) return detail::wait_scripted_toast(shown_index_);
  Notifier& n = notifier();
  const std::uint64_t id = shown_index_;
  std::unique_lock lock(n.mutex);
  n.cv.wait(lock, [&] {
    const auto it = n.open.find(id);
    return it == n.open.end() || it->second.response.has_value();
  });
  const auto it = n.open.find(id);
  // Closed by newer toasts before it was answered.
  if (it == n.open.end()) return ToastChannelClosed{};
  ToastResponse response = std::move(*it->second.response);
  n.open.erase(it);
  return response;
}

std::size_t open_toast_count() {
  if (detail::scripted_toasts_installed()) return detail::open_scripted_toasts();
  Notifier& n = notifier();
  std::lock_guard lock(n.mutex);
  return n.open.size();
}

namespace win32 {
bool tray_balloon_event(UINT event) {
  auto response = balloon_response(event);
  if (!response) return event == NIN_BALLOONSHOW;
  std::optional<std::uint64_t> shown;
  {
    Notifier& n = notifier();
    std::lock_guard lock(n.mutex);
    shown = std::exchange(n.on_tray, std::nullopt);
  }
  if (shown) answer_toast(*shown, std::nullopt, std::move(*response));
  return true;
}

std::vector<test_desk::Notification> notifications_shown() {
  if (detail::scripted_toasts_installed()) return detail::scripted_toasts_shown();
  Notifier& n = notifier();
  std::lock_guard lock(n.mutex);
  return {n.listed.begin(), n.listed.end()};
}
}  // namespace win32

}  // namespace murmia::platform
