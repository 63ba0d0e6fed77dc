// The simulated service and hook chain. The parser of shortcut texts is the face's (platform/hotkey_parser.cpp).
#include "platform/global_shortcut.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <unistd.h>

#include "platform/detail/shortcut_controls.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace murmia::platform {
namespace {

// The id goes into each queued press as its wparam, which ties the press to this registration and
// not to a later one. The handler is shared so that a call under way outlives an unregister.
struct Registration {
  std::uint64_t id = 0;
  Hotkey hotkey;
  std::shared_ptr<ShortcutHandler> handler;
};

struct InstalledHook {
  HHook handle = 0;
  LowLevelKeyboardProc proc = nullptr;
};

// Everything the simulated service shares between threads, guarded by mutex. Handlers and hooks
// are called without holding it, as they may call back into this file.
struct ShortcutSim {
  std::mutex mutex;
  Hwnd window = 0;
  MainLoop* loop = nullptr;
  std::optional<Registration> registration;
  std::uint64_t next_id = 1;
  std::deque<QueuedMessage> queue;    // the service window's WM_HOTKEY messages
  std::map<std::uint64_t, int> quit;  // per thread: a posted WM_QUIT's code
  std::vector<Hotkey> held_elsewhere;
  detail::ShortcutFaults faults;
  std::size_t changes = 0;
  std::size_t installs = 0;
  std::vector<InstalledHook> hooks;  // installation order
  HHook next_hook = 0x5000;
  std::set<Vk> held;
  std::vector<detail::DeliveredKey> delivered;
};

ShortcutSim& sim_state() {
  static ShortcutSim s;
  return s;
}

// Takes one planned failure of the call; called with the mutex held.
std::optional<detail::ShortcutFault> take_fault(detail::ShortcutCall call) { return sim_state().faults.take(call); }

// Left, right and side-neutral codes fold into one bit, so holding both Ctrl keys equals holding
// one.
std::uint8_t held_modifiers(const std::set<Vk>& held) {
  std::uint8_t m = 0;
  for (Vk vk : held) {
    if (vk == 0x11 || vk == vk_lcontrol || vk == vk_rcontrol) m |= modifier_ctrl;
    if (vk == 0x12 || vk == vk_lmenu || vk == vk_rmenu) m |= modifier_alt;
    if (vk == 0x10 || vk == vk_lshift || vk == vk_rshift) m |= modifier_shift;
    if (vk == vk_lwin || vk == vk_rwin) m |= modifier_super;
  }
  return m;
}

bool is_modifier(Vk vk) {
  // The range test relies on Windows numbering the left and right Shift, Ctrl and Alt keys
  // consecutively.
  return vk == 0x10 || vk == 0x11 || vk == 0x12 || (vk >= vk_lshift && vk <= vk_rmenu) || vk == vk_lwin ||
         vk == vk_rwin;
}

std::optional<Vk> vk_of_key(const std::string& key) { return hotkey_virtual_key(key); }

// Hands the first WM_HOTKEY still queued to the handler of the registration it was made for.
void deliver_one_press() {
  std::shared_ptr<ShortcutHandler> handler;
  Hotkey hotkey;
  {
    auto& s = sim_state();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.queue.begin(), s.queue.end(), [](const QueuedMessage& m) { return m.msg == wm::hotkey; });
    if (it == s.queue.end()) return;
    const WParam id = it->wparam;
    s.queue.erase(it);
    // The message is already gone from the queue at this point. A press queued for id 1 is dropped
    // if the shortcut was unregistered and registered again as id 2 before the loop got here.
    if (!s.registration || s.registration->id != id) return;
    // Copied out so that the handler runs after the mutex is released and may itself change the
    // registration.
    handler = s.registration->handler;
    hotkey = s.registration->hotkey;
  }
  (*handler)(hotkey, ShortcutState::pressed);
}

// Queues one WM_HOTKEY and the loop's handling of it; called with the mutex held.
void queue_press_locked(ShortcutSim& s) {
  // One message goes with one posted task. If peek_message removes the message first, the task
  // finds nothing and returns.
  if (!s.registration || !s.loop) return;
  s.queue.push_back({s.window, wm::hotkey, s.registration->id});
  (void)s.loop->post([] { deliver_one_press(); });
}

}  // namespace

Hwnd start_global_shortcut_service(MainLoop& loop) {
  auto& s = sim_state();
  {
    std::lock_guard lock(s.mutex);
    // Starting again while the window still exists changes nothing, not even the loop.
    if (s.window != 0 && is_window(s.window)) return s.window;
  }
  const Hwnd window = create_window("", global_shortcut_window_class, false);
  // The window is bound to its loop before it is published in the shared state, so no press can be
  // queued for an unbound window.
  set_window_loop(window, loop);
  std::lock_guard lock(s.mutex);
  s.window = window;
  s.loop = &loop;
  return window;
}

std::expected<void, std::string> shortcut_unregister_all() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  // A planned failure leaves the current registration working.
  if (auto fault = take_fault(detail::ShortcutCall::unregister_all)) return std::unexpected(fault->text);
  // Only a real removal counts as a change. Presses still queued stay there and are dropped on
  // delivery, because their id no longer matches.
  if (s.registration) ++s.changes;
  s.registration.reset();
  return {};
}

std::expected<void, std::string> shortcut_register(const Hotkey& hotkey, ShortcutHandler handler) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  if (auto fault = take_fault(detail::ShortcutCall::register_hotkey)) return std::unexpected(fault->text);
  if (std::find(s.held_elsewhere.begin(), s.held_elsewhere.end(), hotkey) != s.held_elsewhere.end()) {
    return std::unexpected("HotKey already registered: the combination is in use by another program");
  }
  // A registration is not replaced silently: the caller has to unregister first, even for the same
  // combination.
  if (s.registration) return std::unexpected("HotKey already registered: unregister the current one first");
  s.registration = Registration{s.next_id++, hotkey, std::make_shared<ShortcutHandler>(std::move(handler))};
  ++s.changes;
  return {};
}

std::optional<QueuedMessage> peek_message(Hwnd window, Msg first, Msg last, bool remove) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  const std::uint64_t me = current_thread_number();
  // A posted quit comes before queued messages and ignores the window and range asked for. It
  // belongs to the calling thread; other threads do not see it.
  if (auto quit = s.quit.find(me); quit != s.quit.end()) {
    QueuedMessage m{0, wm::quit, static_cast<WParam>(quit->second)};
    if (remove) s.quit.erase(quit);
    return m;
  }
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if ((window == 0 || it->window == window) && it->msg >= first && it->msg <= last) {
      QueuedMessage m = *it;
      // The message was copied first, since erasing it invalidates the iterator.
      if (remove) s.queue.erase(it);
      return m;
    }
  }
  return std::nullopt;
}

void post_quit_message(int code) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  // A second quit before the first is taken replaces its code.
  s.quit[current_thread_number()] = code;
}

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

HModule get_module_handle() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  if (auto fault = take_fault(detail::ShortcutCall::module_handle)) {
    set_last_error(fault->code);
    return 0;
  }
  // The hook call below rejects a module of 0, so a success has to differ from it.
  return 0x400000;
}

HHook set_windows_hook_ex_keyboard_ll(LowLevelKeyboardProc proc, HModule module) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  if (auto fault = take_fault(detail::ShortcutCall::set_hook)) {
    set_last_error(fault->code);
    return 0;
  }
  if (!proc || module == 0) {
    set_last_error(error_invalid_parameter);
    return 0;
  }
  const HHook handle = s.next_hook++;
  s.hooks.push_back({handle, proc});
  ++s.installs;
  return handle;
}

bool unhook_windows_hook_ex(HHook hook) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  // On a planned failure the hook stays installed and goes on seeing keys.
  if (auto fault = take_fault(detail::ShortcutCall::unhook)) {
    set_last_error(fault->code);
    return false;
  }
  auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const InstalledHook& h) { return h.handle == hook; });
  if (it == s.hooks.end()) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  s.hooks.erase(it);
  return true;
}

namespace {
// The hooks still to run for the event being handled on this thread (the chain as it stood when it arrived).
thread_local std::vector<LowLevelKeyboardProc>* pending_hooks = nullptr;
}  // namespace

LResult call_next_hook_ex(int code, WParam msg, const KbdLlHookStruct& key) {
  if (!pending_hooks || pending_hooks->empty()) return 0;
  LowLevelKeyboardProc next = pending_hooks->back();
  // Removed before the call, so that when the hook calls on from inside, it reaches the one
  // installed before it and not itself. With A and then B installed, B runs first and its call
  // leads to A, whose own call answers 0. A hook that does not call on ends the chain.
  pending_hooks->pop_back();
  return next(code, msg, key);
}

namespace detail {

// Plays one key event through the system: first the hooks, then the registered shortcut, and last
// the foreground window, recorded in delivered. A nonzero answer from the hooks ends the event
// before the other two.
void shortcut_key(Vk vk, bool down) {
  auto& s = sim_state();
  std::vector<LowLevelKeyboardProc> chain;
  Msg msg = 0;
  {
    std::lock_guard lock(s.mutex);
    // A copy of the chain, so a hook that removes itself or installs another during the event
    // changes only later events.
    for (const InstalledHook& h : s.hooks) chain.push_back(h.proc);  // the last installed runs first
    // The held keys are updated only after the hooks have run, so an Alt key going down is not
    // among them yet and is tested by its own code.
    const bool alt = (held_modifiers(s.held) & modifier_alt) != 0 || vk == vk_lmenu || vk == vk_rmenu;
    msg = down ? (alt ? wm::syskeydown : wm::keydown) : (alt ? wm::syskeyup : wm::keyup);
  }
  // Bit 0x80 in the flags marks a release.
  KbdLlHookStruct data{vk, 0, down ? 0u : 0x80u, 0};
  LResult swallowed = 0;
  if (!chain.empty()) {
    // A hook may cause another key event on this thread; the outer chain is put back afterwards so
    // that its remaining hooks still run.
    std::vector<LowLevelKeyboardProc>* outer = pending_hooks;
    pending_hooks = &chain;
    swallowed = call_next_hook_ex(0, msg, data);
    pending_hooks = outer;
  }
  std::lock_guard lock(s.mutex);
  // Must be read before the insertion below, after which each press would look like a repeat.
  const bool repeat = down && s.held.contains(vk);
  if (down) {
    s.held.insert(vk);
  } else {
    s.held.erase(vk);
  }
  // A swallowed key still counts as held, because the update above has already happened.
  if (swallowed != 0) return;
  if (s.registration && !is_modifier(vk) && vk_of_key(s.registration->hotkey.key) == vk) {
    const std::uint8_t mods = held_modifiers(s.held);
    // The modifiers must match exactly: Ctrl+Shift+K does not trigger Ctrl+K. This holds for the
    // release too, so if Ctrl goes up before K, the release of K goes to the foreground window.
    if (mods == s.registration->hotkey.modifiers) {
      // An automatic repeat of the shortcut neither queues another press nor reaches the window.
      if (down && !repeat) {
        queue_press_locked(s);
      } else if (!down && s.loop) {
        // The release skips the message queue and carries its own copies, so it reaches this
        // handler even if the shortcut is unregistered before the loop runs the task.
        auto handler = s.registration->handler;
        Hotkey hotkey = s.registration->hotkey;
        (void)s.loop->post([handler, hotkey] { (*handler)(hotkey, ShortcutState::released); });
      }
      return;
    }
  }
  s.delivered.push_back({get_foreground_window(), vk, !down});
}

void shortcut_queue_presses(int count) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  for (int i = 0; i < count; ++i) queue_press_locked(s);
}

void shortcut_hold_elsewhere(const Hotkey& hotkey) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  s.held_elsewhere.push_back(hotkey);
}

void shortcut_fail(ShortcutCall call, std::uint32_t code, std::string text, int times) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  s.faults.arm(call, detail::ShortcutFault{code, std::move(text), times});
}

std::optional<Hotkey> shortcut_registered() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  if (!s.registration) return std::nullopt;
  return s.registration->hotkey;
}

std::size_t shortcut_registration_changes() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  return s.changes;
}

std::size_t shortcut_hooks_installed() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  return s.hooks.size();
}

std::size_t shortcut_queued_presses() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  return static_cast<std::size_t>(
      std::count_if(s.queue.begin(), s.queue.end(), [](const QueuedMessage& m) { return m.msg == wm::hotkey; }));
}

std::optional<int> shortcut_take_quit() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  auto found = s.quit.find(current_thread_number());
  if (found == s.quit.end()) return std::nullopt;
  const int code = found->second;
  s.quit.erase(found);
  return code;
}

std::vector<DeliveredKey> shortcut_delivered() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  return s.delivered;
}

void shortcut_reset() {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  // The window is forgotten, not destroyed, so the next start of the service creates a new one.
  // The counters for registration ids and hook handles run on, so a handle from before the reset
  // cannot name a hook installed after it.
  s.window = 0;
  s.loop = nullptr;
  s.registration.reset();
  s.queue.clear();
  s.quit.clear();
  s.held_elsewhere.clear();
  s.faults.clear();
  s.changes = 0;
  s.hooks.clear();
  s.held.clear();
  s.delivered.clear();
}

}  // namespace detail
}  // namespace murmia::platform
