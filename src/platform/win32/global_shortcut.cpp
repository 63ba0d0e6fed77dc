// The global-shortcut service on Windows: RegisterHotKey on a hidden window of the service's thread, whose
// WM_HOTKEY is the press; the release is seen by watching the main key once the press came, since the system
// tells of presses only. The low-level keyboard hook is one WH_KEYBOARD_LL hook of the system that runs the
// program's hook procedures in turn, the last installed first, before the hooks of other programs. The test
// controls (platform/testing/shortcut_probe.h) arm faults in front of the system's calls and script key events
// that run the program's hook procedures on the calling thread, as the system's hook would.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/detail/shortcut_controls.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

using win32::to_hwnd;

constexpr int hotkey_id = 0x4D55;  // the service holds one combination at a time
constexpr auto release_poll = std::chrono::milliseconds(15);

struct Registration {
  Hotkey hotkey;
  UINT vk = 0;
  std::shared_ptr<ShortcutHandler> handler;
};

struct InstalledHook {
  HHook handle = 0;
  LowLevelKeyboardProc proc = nullptr;
};

struct Service {
  std::mutex mutex;
  Hwnd window = 0;
  MainLoop* loop = nullptr;
  std::optional<Registration> registration;
  std::optional<MainLoop::TimerId> release_watch;
  std::vector<InstalledHook> hooks;  // installation order
  HHook next_hook = 0x5000;
  HHOOK system_hook = nullptr;
  // What the test controls arm, count and record.
  detail::ShortcutFaults faults;
  std::size_t changes = 0;
  std::vector<Hotkey> held_elsewhere;  // registered on the desk thread's window, by their ids from hold_id
  std::set<Vk> held;
  std::vector<detail::DeliveredKey> delivered;
};

constexpr int hold_id = 0x4D56;  // the first of the ids another program's holds use

Service& service() {
  static auto* s = new Service;  // the hook may still run while statics go away
  return *s;
}

UINT system_modifiers(std::uint8_t modifiers) {
  UINT m = MOD_NOREPEAT;
  if (modifiers & modifier_ctrl) m |= MOD_CONTROL;
  if (modifiers & modifier_alt) m |= MOD_ALT;
  if (modifiers & modifier_shift) m |= MOD_SHIFT;
  if (modifiers & modifier_super) m |= MOD_WIN;
  return m;
}

std::string system_error_text(DWORD code) { return win32::io_error_from_win32(code).text; }

// Watches the main key after a press; once it is up, the release goes to the handler.
void watch_release(MainLoop& loop, UINT vk, Hotkey hotkey, std::shared_ptr<ShortcutHandler> handler) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  if (s.release_watch) loop.cancel_timer(*s.release_watch);
  s.release_watch = loop.add_timer(release_poll, release_poll, [&loop, vk, hotkey, handler] {
    if ((GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0) return;
    {
      auto& s = service();
      std::lock_guard lock(s.mutex);
      if (s.release_watch) loop.cancel_timer(*s.release_watch);
      s.release_watch.reset();
    }
    (*handler)(hotkey, ShortcutState::released);
  });
}

LResult service_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam) {
  if (msg != WM_HOTKEY) return def_window_proc(window, msg, wparam, lparam);
  std::optional<Registration> registration;
  MainLoop* loop = nullptr;
  {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    if (wparam == static_cast<WParam>(hotkey_id)) registration = s.registration;
    loop = s.loop;
  }
  if (!registration) return 0;
  (*registration->handler)(registration->hotkey, ShortcutState::pressed);
  if (loop) watch_release(*loop, registration->vk, registration->hotkey, registration->handler);
  return 0;
}

// The hooks still to run for the key being handled on this thread (the chain as it stood when it arrived).
thread_local std::vector<LowLevelKeyboardProc>* pending_hooks = nullptr;
thread_local const KBDLLHOOKSTRUCT* pending_event = nullptr;

LRESULT CALLBACK system_hook_proc(int code, WPARAM msg, LPARAM lparam) {
  if (code < 0) return CallNextHookEx(nullptr, code, msg, lparam);
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  std::vector<LowLevelKeyboardProc> chain;
  {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    for (const InstalledHook& h : s.hooks) chain.push_back(h.proc);
  }
  const KbdLlHookStruct key{event->vkCode, event->scanCode, event->flags, event->time};
  auto* outer_hooks = pending_hooks;
  const auto* outer_event = pending_event;
  pending_hooks = &chain;
  pending_event = event;
  const LResult result = call_next_hook_ex(code, msg, key);
  pending_hooks = outer_hooks;
  pending_event = outer_event;
  return result;
}

}  // namespace

Hwnd start_global_shortcut_service(MainLoop& loop) {
  auto& s = service();
  {
    std::lock_guard lock(s.mutex);
    if (s.window != 0 && is_window(s.window)) return s.window;
  }
  // A hidden top-level window rather than a message-only one: the program finds it among its thread's windows.
  const Hwnd window = create_window("", global_shortcut_window_class, false);
  if (window == 0) return 0;
  set_window_loop(window, loop);
  set_window_proc(window, &service_proc);
  std::lock_guard lock(s.mutex);
  s.window = window;
  s.loop = &loop;
  return window;
}

std::expected<void, std::string> shortcut_unregister_all() {
  auto& s = service();
  Hwnd window = 0;
  {
    std::lock_guard lock(s.mutex);
    if (auto fault = s.faults.take(detail::ShortcutCall::unregister_all)) return std::unexpected(fault->text);
    if (!s.registration) return {};
    window = s.window;
  }
  bool done = false;
  DWORD error = 0;
  const bool ran = win32::run_on_window_thread(window, [&] {
    done = UnregisterHotKey(to_hwnd(window), hotkey_id) != FALSE;
    if (!done) error = GetLastError();
  });
  if (!ran) return std::unexpected("HotKey unregister failed: the shortcut service is not running");
  // A combination the system no longer holds is as good as unregistered.
  if (!done && error != ERROR_HOTKEY_NOT_REGISTERED) {
    return std::unexpected("HotKey unregister failed: " + system_error_text(error));
  }
  std::lock_guard lock(s.mutex);
  s.registration.reset();
  ++s.changes;
  return {};
}

std::expected<void, std::string> shortcut_register(const Hotkey& hotkey, ShortcutHandler handler) {
  auto& s = service();
  Hwnd window = 0;
  {
    std::lock_guard lock(s.mutex);
    if (auto fault = s.faults.take(detail::ShortcutCall::register_hotkey)) return std::unexpected(fault->text);
    if (s.registration) return std::unexpected("HotKey already registered: unregister the current one first");
    window = s.window;
  }
  const auto vk = hotkey_virtual_key(hotkey.key);
  if (!vk) return std::unexpected("Couldn't recognize \"" + hotkey.key + "\" as a valid key for hotkey");
  if (window == 0 || !is_window(window)) {
    return std::unexpected("HotKey register failed: the shortcut service is not running");
  }
  bool done = false;
  DWORD error = 0;
  const bool ran = win32::run_on_window_thread(window, [&] {
    done = RegisterHotKey(to_hwnd(window), hotkey_id, system_modifiers(hotkey.modifiers), *vk) != FALSE;
    if (!done) error = GetLastError();
  });
  if (!ran) return std::unexpected("HotKey register failed: the shortcut service is not running");
  if (!done) {
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED) {
      return std::unexpected("HotKey already registered: the combination is in use by another program");
    }
    return std::unexpected("HotKey register failed: " + system_error_text(error));
  }
  std::lock_guard lock(s.mutex);
  s.registration = Registration{hotkey, *vk, std::make_shared<ShortcutHandler>(std::move(handler))};
  ++s.changes;
  return {};
}

std::optional<QueuedMessage> peek_message(Hwnd window, Msg first, Msg last, bool remove) {
  const UINT flags = remove ? PM_REMOVE : PM_NOREMOVE;
  MSG m{};
  if (PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, flags) && m.message == WM_QUIT) {
    return QueuedMessage{0, wm::quit, static_cast<WParam>(m.wParam)};
  }
  if (!PeekMessageW(&m, to_hwnd(window), first, last, flags)) return std::nullopt;
  return QueuedMessage{win32::of_hwnd(m.hwnd), m.message, static_cast<WParam>(m.wParam)};
}

void post_quit_message(int code) { PostQuitMessage(code); }

std::uint32_t get_current_process_id() { return GetCurrentProcessId(); }

HModule get_module_handle() {
  {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    if (auto fault = s.faults.take(detail::ShortcutCall::module_handle)) {
      set_last_error(fault->code);
      return 0;
    }
  }
  return reinterpret_cast<HModule>(GetModuleHandleW(nullptr));
}

HHook set_windows_hook_ex_keyboard_ll(LowLevelKeyboardProc proc, HModule module) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  if (auto fault = s.faults.take(detail::ShortcutCall::set_hook)) {
    set_last_error(fault->code);
    return 0;
  }
  if (!proc || module == 0) {
    set_last_error(error_invalid_parameter);
    return 0;
  }
  if (s.system_hook == nullptr) {
    s.system_hook = SetWindowsHookExW(WH_KEYBOARD_LL, &system_hook_proc, reinterpret_cast<HINSTANCE>(module), 0);
    if (s.system_hook == nullptr) return 0;
  }
  const HHook handle = s.next_hook++;
  s.hooks.push_back({handle, proc});
  return handle;
}

bool unhook_windows_hook_ex(HHook hook) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  if (auto fault = s.faults.take(detail::ShortcutCall::unhook)) {
    set_last_error(fault->code);
    return false;
  }
  auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const InstalledHook& h) { return h.handle == hook; });
  if (it == s.hooks.end()) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  if (s.hooks.size() == 1 && s.system_hook != nullptr) {
    if (!UnhookWindowsHookEx(s.system_hook)) return false;
    s.system_hook = nullptr;
  }
  s.hooks.erase(it);
  return true;
}

LResult call_next_hook_ex(int code, WParam msg, const KbdLlHookStruct& key) {
  if (pending_hooks && !pending_hooks->empty()) {
    LowLevelKeyboardProc next = pending_hooks->back();
    pending_hooks->pop_back();
    return next(code, msg, key);
  }
  // Past the program's own hooks: the other programs' hooks, then the application.
  if (pending_event) {
    KBDLLHOOKSTRUCT event = *pending_event;
    event.vkCode = key.vk_code;
    event.scanCode = key.scan_code;
    event.flags = key.flags;
    event.time = key.time;
    return CallNextHookEx(nullptr, code, msg, reinterpret_cast<LPARAM>(&event));
  }
  return 0;
}

namespace {

std::uint8_t held_modifiers(const std::set<Vk>& held) {
  std::uint8_t m = 0;
  for (Vk vk : held) {
    if (vk == VK_CONTROL || vk == vk_lcontrol || vk == vk_rcontrol) m |= modifier_ctrl;
    if (vk == VK_MENU || vk == vk_lmenu || vk == vk_rmenu) m |= modifier_alt;
    if (vk == VK_SHIFT || vk == vk_lshift || vk == vk_rshift) m |= modifier_shift;
    if (vk == vk_lwin || vk == vk_rwin) m |= modifier_super;
  }
  return m;
}

bool is_modifier(Vk vk) {
  return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || (vk >= vk_lshift && vk <= vk_rmenu) || vk == vk_lwin ||
         vk == vk_rwin;
}

// The WM_HOTKEY the system posts for a press of the registration; called with the mutex held.
void post_press_locked(const Service& s) {
  if (!s.registration || s.window == 0) return;
  const UINT modifiers = system_modifiers(s.registration->hotkey.modifiers) & ~static_cast<UINT>(MOD_NOREPEAT);
  PostMessageW(to_hwnd(s.window), WM_HOTKEY, hotkey_id, MAKELPARAM(modifiers, s.registration->vk));
}

}  // namespace

namespace detail {

void shortcut_key(Vk vk, bool down) {
  auto& s = service();
  std::vector<LowLevelKeyboardProc> chain;
  WParam msg = 0;
  {
    std::lock_guard lock(s.mutex);
    for (const InstalledHook& h : s.hooks) chain.push_back(h.proc);
    const bool alt = (held_modifiers(s.held) & modifier_alt) != 0 || vk == vk_lmenu || vk == vk_rmenu;
    msg = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
  }
  const KbdLlHookStruct data{vk, MapVirtualKeyW(vk, MAPVK_VK_TO_VSC), down ? 0u : static_cast<std::uint32_t>(LLKHF_UP),
                             GetTickCount()};
  LResult swallowed = 0;
  if (!chain.empty()) {
    // As the system's hook runs them, but with no other program's hook past the last one.
    auto* outer_hooks = pending_hooks;
    const auto* outer_event = pending_event;
    pending_hooks = &chain;
    pending_event = nullptr;
    swallowed = call_next_hook_ex(HC_ACTION, msg, data);
    pending_hooks = outer_hooks;
    pending_event = outer_event;
  }
  std::lock_guard lock(s.mutex);
  const bool repeat = down && s.held.contains(vk);
  if (down) {
    s.held.insert(vk);
  } else {
    s.held.erase(vk);
  }
  if (swallowed != 0) return;
  if (s.registration && !is_modifier(vk) && s.registration->vk == vk &&
      held_modifiers(s.held) == s.registration->hotkey.modifiers) {
    // The release is the service's own watch of the key.
    if (down && !repeat) post_press_locked(s);
    return;
  }
  s.delivered.push_back({win32::of_hwnd(GetForegroundWindow()), vk, !down});
}

void shortcut_queue_presses(int count) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  for (int i = 0; i < count; ++i) post_press_locked(s);
}

void shortcut_hold_elsewhere(const Hotkey& hotkey) {
  const auto vk = hotkey_virtual_key(hotkey.key);
  if (!vk) return;
  auto& s = service();
  int id = 0;
  {
    std::lock_guard lock(s.mutex);
    id = hold_id + static_cast<int>(s.held_elsewhere.size());
    s.held_elsewhere.push_back(hotkey);
  }
  win32::run_on_desk_thread(
      [&] { RegisterHotKey(win32::desk_thread_window(), id, system_modifiers(hotkey.modifiers), *vk); });
}

void shortcut_fail(ShortcutCall call, std::uint32_t code, std::string text, int times) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  s.faults.arm(call, detail::ShortcutFault{code, std::move(text), times});
}

std::optional<Hotkey> shortcut_registered() { return win32::registered_hotkey(); }

std::size_t shortcut_registration_changes() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  return s.changes;
}

std::size_t shortcut_hooks_installed() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  return s.hooks.size();
}

std::size_t shortcut_queued_presses() {
  auto& s = service();
  Hwnd window = 0;
  {
    std::lock_guard lock(s.mutex);
    window = s.window;
  }
  if (window == 0 || !is_window(window)) return 0;
  std::size_t count = 0;
  // Only the window's thread reads its queue: the presses are taken off and put back in their order.
  win32::run_on_window_thread(window, [&] {
    std::vector<MSG> taken;
    MSG m{};
    while (PeekMessageW(&m, to_hwnd(window), WM_HOTKEY, WM_HOTKEY, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));
        break;
      }
      taken.push_back(m);
    }
    count = taken.size();
    for (const MSG& press : taken) PostMessageW(press.hwnd, press.message, press.wParam, press.lParam);
  });
  return count;
}

std::optional<int> shortcut_take_quit() {
  MSG m{};
  if (PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) && m.message == WM_QUIT) {
    return static_cast<int>(m.wParam);
  }
  return std::nullopt;
}

std::vector<DeliveredKey> shortcut_delivered() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  return s.delivered;
}

void shortcut_reset() {
  auto& s = service();
  Hwnd window = 0;
  std::size_t holds = 0;
  {
    std::lock_guard lock(s.mutex);
    window = s.window;
    holds = s.held_elsewhere.size();
  }
  if (holds > 0) {
    win32::run_on_desk_thread([holds] {
      for (std::size_t i = 0; i < holds; ++i)
        UnregisterHotKey(win32::desk_thread_window(), hold_id + static_cast<int>(i));
    });
  }
  // A window whose thread has ended took its registration and its timers with it.
  const bool alive = window != 0 && is_window(window) && win32::run_on_window_thread(window, [&] {
                       UnregisterHotKey(to_hwnd(window), hotkey_id);
                       std::lock_guard lock(s.mutex);
                       if (s.release_watch && s.loop) s.loop->cancel_timer(*s.release_watch);
                       s.release_watch.reset();
                     });
  std::lock_guard lock(s.mutex);
  if (!alive) {
    s.window = 0;
    s.loop = nullptr;
    s.release_watch.reset();
  }
  s.registration.reset();
  s.faults.clear();
  s.changes = 0;
  s.held_elsewhere.clear();
  s.held.clear();
  s.delivered.clear();
}

}  // namespace detail

namespace win32 {

std::optional<Hotkey> registered_hotkey() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  if (!s.registration) return std::nullopt;
  return s.registration->hotkey;
}

}  // namespace win32
}  // namespace murmia::platform
