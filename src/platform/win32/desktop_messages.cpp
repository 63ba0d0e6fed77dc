// The Win32 side of a main loop's thread: its message queue is drained with PeekMessageW, TranslateMessage and
// DispatchMessageW between the loop's tasks, and the loop sleeps in MsgWaitForMultipleObjectsEx on an event of its
// own (set when a task, a timer or a quit is queued) together with the queue, so an idle loop wakes for either and
// for nothing else.
#include <windows.h>

#include <map>
#include <mutex>

#include "platform/detail/desktop_messages.h"

namespace murmia::platform::detail {
namespace {

struct WakeEvents {
  std::mutex mutex;
  std::map<std::uint64_t, HANDLE> by_thread;  // auto-reset events, one per loop thread, kept for the process's life
};

WakeEvents& wake_events() {
  static WakeEvents* events = new WakeEvents();  // detached threads may still wake a loop at the end
  return *events;
}

HANDLE wake_event_of(std::uint64_t thread) {
  WakeEvents& events = wake_events();
  std::lock_guard lock(events.mutex);
  HANDLE& event = events.by_thread[thread];
  if (!event) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

}  // namespace

bool desktop_messages_pumped() { return true; }

DesktopMessages dispatch_desktop_messages() {
  DesktopMessages seen = DesktopMessages::none;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return DesktopMessages::quit;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    seen = DesktopMessages::dispatched;
  }
  return seen;
}

bool desktop_messages_waiting() { return HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0; }

void wait_desktop_messages(std::uint64_t thread, std::chrono::milliseconds timeout) {
  HANDLE event = wake_event_of(thread);
  const auto count = timeout.count();
  const DWORD ms = count <= 0 ? 0 : count >= static_cast<long long>(INFINITE) ? INFINITE : static_cast<DWORD>(count);
  // MWMO_INPUTAVAILABLE: a message that came before the wait (and was seen by a peek without being taken) also
  // ends it.
  if (event) {
    (void)MsgWaitForMultipleObjectsEx(1, &event, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  } else {
    (void)MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void wake_desktop_wait(std::uint64_t thread) {
  if (HANDLE event = wake_event_of(thread)) SetEvent(event);
}

}  // namespace murmia::platform::detail
