/*
 * Ties the system hotkey and a low-level keyboard hook for Escape to one number, the shortcut
 * generation, so that a callback made for an older registration can be told from a current one. A
 * synchronisation reads the wanted state, registers anew, then installs or removes the hook. A
 * hotkey press and an Escape key-down both go through request_shortcut_action, which leaves the
 * action in the context's shortcut state and has run_pending_shortcut_action posted to the main
 * thread. The hook procedure is a plain function without captures, so what it needs is kept in
 * file-level variables.
 */
#include "shell/shortcut/shortcut.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "app/dictation/cancel.h"
#include "app/dictation/dictation_control.h"
#include "app/session/app_context.h"
#include "app/session/session_state.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/thread.h"

namespace murmia::shell {
namespace {

constexpr std::string_view shortcuts_target = "murmia_lib::app::shortcuts";
constexpr std::string_view escape_target = "murmia_lib::windows_int::escape_hook";
// How many stale WM_HOTKEY messages one synchronisation removes before it gives up.
constexpr int drain_limit = 256;

AppError hotkey_failed(std::string detail) { return AppError(ErrorKind::HotkeyFailed, std::move(detail)); }

// The dictation toggle behind toggle_dictation_session.
std::mutex toggle_mutex;
// Built on first use; the reference is to shared state, so callers hold toggle_mutex while they
// read or replace it.
ToggleDictation& installed_toggle() {
  static ToggleDictation toggle;
  return toggle;
}

// A press toggles the dictation unless a test installed its own toggle.
Result<void> default_toggle(const platform::AppHandle& app) { return dictation::toggle_dictation_session(app); }

// The Escape hook's process-wide state.
struct EscapeSlot {
  platform::HHook hook = 0;
  std::int64_t generation = -1;
};
// Held just long enough to set, copy or clear the application. The hook procedure takes this lock
// and not escape_slot_mutex, so a key event doesn't wait for an installation or removal in
// progress.
std::mutex escape_context_mutex;
std::optional<platform::AppHandle> escape_context;
// The generation the hook is armed for, -1 while it is disarmed. It is written under
// escape_slot_mutex but read by the hook procedure without that lock, hence the atomic.
std::atomic<std::int64_t> escape_generation{-1};
std::mutex escape_slot_mutex;
std::optional<EscapeSlot> escape_slot;

// Answers a copy, so the lock is free again before the caller uses the application.
std::optional<platform::AppHandle> stored_escape_context() {
  std::lock_guard lock(escape_context_mutex);
  return escape_context;
}

// Names the resting states instead of the busy ones: a state added to the variant later counts as
// active, and so as cancellable, until it is listed here.
bool is_active_state(const session::SessionState& state) {
  return !std::holds_alternative<session::state::Idle>(state) &&
         !std::holds_alternative<session::state::Completed>(state) &&
         !std::holds_alternative<session::state::Failed>(state);
}

// Steps 8 and 9 of a synchronisation: the service's message windows of this thread, emptied of WM_HOTKEY.
Result<void> drain_pending_presses() {
  std::vector<platform::Hwnd> windows;
  const bool enumerated = platform::enum_thread_windows(platform::get_current_thread_id(), [&](platform::Hwnd hwnd) {
    const std::u16string name = platform::get_class_name(hwnd, 128);
    const std::u16string wanted(platform::global_shortcut_window_class.begin(),
                                platform::global_shortcut_window_class.end());
    if (!name.empty() && name == wanted) windows.push_back(hwnd);
    return true;
  });
  // Finding no window is a failure, not an empty queue: without the window nothing shows that old
  // presses are gone.
  if (!enumerated || windows.empty()) {
    return std::unexpected(hotkey_failed("The shortcut owner's native queue couldn't be located"));
  }
  for (const platform::Hwnd window : windows) {
    // A window can vanish after the enumeration, and a thread can only take messages of its own
    // windows, so each one is checked again before its queue is touched.
    const auto owner = platform::get_window_thread_and_process_id(window);
    if (!platform::is_window(window) || owner.thread_id != platform::get_current_thread_id() ||
        owner.process_id != platform::get_current_process_id()) {
      return std::unexpected(hotkey_failed("Shortcut messages can only be drained on their owning pump"));
    }
    // With 3 messages waiting, three rounds remove them and the fourth finds none and breaks. With
    // 300 waiting, 256 are removed and the look at the queue after the loop finds one of the other
    // 44, which ends in an error.
    for (int removed = 0; removed < drain_limit; ++removed) {
      auto message = platform::peek_message(window, platform::wm::hotkey, platform::wm::hotkey, true);
      if (!message) break;
      // PeekMessage hands out WM_QUIT whatever the filter says. Here it has been taken off the
      // queue, so it is posted again with its exit code; otherwise the main loop would never see
      // it and would keep running.
      if (message->msg == platform::wm::quit) {
        platform::post_quit_message(static_cast<int>(message->wparam));
        return std::unexpected(hotkey_failed("Shortcut owner is exiting"));
      }
    }
    if (auto left = platform::peek_message(window, platform::wm::hotkey, platform::wm::hotkey, false)) {
      if (left->msg == platform::wm::quit) {
        // Seen, not taken: it stays queued for the loop.
        return std::unexpected(hotkey_failed("Shortcut owner is exiting"));
      }
      return std::unexpected(hotkey_failed("Too many pending shortcut messages; registration wasn't resumed"));
    }
  }
  return {};
}

// A release is ignored, so holding and letting go of the combination makes one toggle.
void on_hotkey_event(const platform::AppHandle& app, std::uint64_t generation, platform::ShortcutState state) {
  if (state == platform::ShortcutState::pressed)
    request_shortcut_action(app, session::ShortcutAction::toggle, generation);
}

std::string windows_error_text(std::uint32_t code) {
  return platform::system_message(static_cast<platform::LStatus>(code));
}

}  // namespace

// Uses the same parser as apply_registration, so a text accepted here also gets past the parsing
// step there. Nothing is registered.
Result<void> hotkey_parse_error(std::string_view text) {
  auto parsed = platform::parse_hotkey(text);
  if (!parsed) return std::unexpected(hotkey_failed(parsed.error()));
  return {};
}

// The set-up runs on the main thread before its loop does: a task posted then would wait for itself.
bool on_shortcut_owner(const platform::AppHandle& app) {
  return app.main_loop().is_loop_thread() || platform::is_main_thread();
}

// Off the main thread the caller blocks, without a time limit, until the task has answered. It
// must not hold a lock the synchronisation needs, such as the one on the settings, or both sides
// wait for each other.
Result<void> await_shortcut_registration(const platform::AppHandle& app) {
  if (on_shortcut_owner(app)) return sync_global_shortcuts(app);
  auto reply = std::make_shared<std::promise<Result<void>>>();
  auto answer = reply->get_future();
  // The promise travels with the task: a task dropped unrun breaks it, which is the owner stopping.
  auto posted = app.run_on_main_thread([app, reply] { reply->set_value(sync_global_shortcuts(app)); });
  if (!posted) return std::unexpected(hotkey_failed(posted.error()));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(hotkey_failed("Shortcut owner stopped before acknowledging registration"));
  }
}

namespace {

// Registers `wanted` with the system: the old registration goes, the pending presses are drained, the new one
// (none while the settings page captures) is made and the escape hook follows the capture and the exit.
Result<void> apply_registration(const platform::AppHandle& app, session::AppContext& ctx,
                                const session::RegisteredShortcut& wanted) {
  const bool capturing = wanted.capturing;
  const std::uint64_t generation = wanted.generation;
  const std::string& text = wanted.text;
  std::optional<platform::Hotkey> hotkey;
  // Parsing comes before anything is undone: a text that can't be parsed leaves the previous
  // registration in force.
  if (!capturing) {
    auto parsed = platform::parse_hotkey(text);
    if (!parsed) return std::unexpected(hotkey_failed(parsed.error()));
    hotkey = *parsed;
  }
  // The order matters. Once the old hotkey is gone it can add no further messages, so the drain
  // after it is final; draining after the new registration would throw away real presses. A
  // failure from the drain onwards leaves no shortcut registered.
  if (auto cleared = platform::shortcut_unregister_all(); !cleared) {
    return std::unexpected(hotkey_failed(cleared.error()));
  }
  if (auto drained = drain_pending_presses(); !drained) return drained;
  if (hotkey) {
    // The handler keeps the generation it was made for and sends it with each press, which lets
    // the shortcut state refuse a press that belongs to an earlier registration.
    auto registered =
        platform::shortcut_register(*hotkey, [app, generation](const platform::Hotkey&, platform::ShortcutState state) {
          on_hotkey_event(app, generation, state);
        });
    if (!registered) return std::unexpected(hotkey_failed(registered.error()));
  }
  // The capture can change while the system calls above run. The state is therefore read again,
  // and the hook is touched only if it still matches: install_escape_hook arms for the generation
  // current at that moment, which might not be the one just registered.
  const session::ShortcutState::Capture now = ctx.shortcut().hotkey_capture();
  const bool unchanged = now.capturing == capturing && now.generation == generation;
  if (unchanged) {
    if (capturing || ctx.exit().exit_in_progress()) {
      if (auto removed = remove_escape_hook(); !removed) return removed;
    } else {
      if (auto installed = install_escape_hook(app); !installed) return installed;
    }
  }
  return {};
}

}  // namespace

Result<void> sync_global_shortcuts(const platform::AppHandle& app) {
  auto ctx = app.try_state<session::AppContext>();
  if (!ctx) {
    log::warn(shortcuts_target, "shortcut sync skipped: AppContext not managed", {});
    return {};
  }
  // A function instead of a value, so the wanted state is read when it is called for. The flag and
  // the generation come from one call and belong together; the settings lock ends with the
  // statement and isn't held during registration.
  const auto want = [&] {
    const auto [capturing, generation] = ctx->shortcut().hotkey_capture();
    return session::RegisteredShortcut{ctx->settings().lock()->hotkey, generation, capturing};
  };
  return ctx->shortcut().bring_registration_in_line(
      want, [&](const session::RegisteredShortcut& wanted) { return apply_registration(app, *ctx, wanted); });
}

// The flag is set first because the synchronisation reads it to decide between registering and
// clearing. A failed synchronisation doesn't put the flag back. The context must already be
// managed.
Result<void> set_hotkey_capture(const platform::AppHandle& app, bool capturing) {
  auto ctx = app.state<session::AppContext>();
  ctx->shortcut().set_hotkey_capture(capturing);
  return await_shortcut_registration(app);
}

// Setting the flag and synchronising travel in one task, so no other main-thread task runs between
// them; the inner wait then finds itself on the owner and runs inline.
Result<void> set_hotkey_capture_on_main_thread(const platform::AppHandle& app, bool capturing) {
  if (on_shortcut_owner(app)) return set_hotkey_capture(app, capturing);
  auto reply = std::make_shared<std::promise<Result<void>>>();
  auto answer = reply->get_future();
  auto posted =
      app.run_on_main_thread([app, capturing, reply] { reply->set_value(set_hotkey_capture(app, capturing)); });
  if (!posted) return std::unexpected(hotkey_failed(posted.error()));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(hotkey_failed("Shortcut owner stopped before acknowledging registration"));
  }
}

// Asked in turn, with the session lock released before the next question. An idle session can
// still be cancellable, since a transcription or a delivery may be running.
bool is_session_cancellable(session::AppContext& ctx) {
  if (is_active_state(*ctx.session().lock())) return true;
  if (ctx.recordings().transcriptions_running()) return true;
  return ctx.dictation().delivery_running();
}

// Called from the hotkey handler and from the keyboard hook, so it only checks, records and starts
// a thread. The shortcut state decides last, by generation, whether the request is taken; a
// dropped one starts no thread.
void request_shortcut_action(const platform::AppHandle& app, session::ShortcutAction action, std::uint64_t generation) {
  auto ctx = app.try_state<session::AppContext>();
  if (!ctx) return;
  if (ctx->shortcut().hotkey_capturing()) return;
  if (action == session::ShortcutAction::cancel && !is_session_cancellable(*ctx)) return;
  if (!ctx->shortcut().request_shortcut_action(generation, action)) return;
  log::debug(shortcuts_target, "shortcut action requested");
  // Every accepted request has its own thread; the first task to run empties the slot for the rest.
  auto thread = platform::spawn({}, [app] {
    // During this pause further requests of a burst can still reach the slot before the main
    // thread empties it.
    platform::sys_clock().sleep_for(std::chrono::milliseconds(1));
    (void)app.run_on_main_thread([app] { run_pending_shortcut_action(app); });
  });
  if (thread) thread->detach();
}

void run_pending_shortcut_action(const platform::AppHandle& app) {
  auto ctx = app.try_state<session::AppContext>();
  if (!ctx) return;
  const std::optional<session::PendingShortcutAction> taken = ctx->shortcut().take_pending_shortcut_action();
  if (!taken) return;
  log::debug(shortcuts_target, "shortcut action taken");
  // A press that starts nothing says why in the log (before the first-run notice is accepted it is refused, and
  // nothing else shows it); nothing is shown on the screen here.
  if (taken->action == session::ShortcutAction::toggle) {
    if (Result<void> toggled = toggle_dictation_session(app); !toggled) {
      log::info(shortcuts_target, "dictation shortcut press refused",
                {{"reason", error_code_name(toggled.error().kind())}, {"error", error_kind_message(toggled.error())}});
    }
  } else {
    dictation::cancel_session(app, dictation::cancel_request::Unconditional{});
  }
}

// Must run on a thread with a message loop: the system calls a low-level keyboard hook on the
// thread that installed it, through that loop.
Result<void> install_escape_hook(const platform::AppHandle& app) {
  {
    std::lock_guard lock(escape_context_mutex);
    if (!escape_context) escape_context = app;
  }
  auto ctx = app.try_state<session::AppContext>();
  if (!ctx) return std::unexpected(hotkey_failed("Escape hook context isn't available"));
  const auto g = static_cast<std::int64_t>(ctx->shortcut().shortcut_generation());
  std::lock_guard lock(escape_slot_mutex);
  // Already armed for this generation, nothing to do. The slot alone isn't enough: after a failed
  // unhook it is put back while the atomic stays at -1, and that hook has to be replaced.
  if (escape_slot && escape_slot->generation == g && escape_generation.load() == g) return {};
  // Disarmed before the old hook is touched, so a failure further down doesn't leave the old
  // generation armed.
  escape_generation.store(-1);
  // If the system refuses to unhook, the slot gets its handle back; without it the hook could no
  // longer be removed by a later call.
  if (auto old = std::exchange(escape_slot, std::nullopt)) {
    if (!platform::unhook_windows_hook_ex(old->hook)) {
      const std::uint32_t code = platform::last_error();
      escape_slot = old;
      return std::unexpected(hotkey_failed(windows_error_text(code)));
    }
  }
  const platform::HModule module = platform::get_module_handle();
  if (module == 0) {
    const std::string error = windows_error_text(platform::last_error());
    log::error(escape_target, "GetModuleHandleW failed for Escape LL hook", {{"error", error}});
    return std::unexpected(hotkey_failed(error));
  }
  const platform::HHook hook = platform::set_windows_hook_ex_keyboard_ll(&escape_hook_proc, module);
  if (hook == 0 || hook == ~platform::HHook{0}) {
    const std::string error = windows_error_text(platform::last_error());
    log::error(escape_target, "WH_KEYBOARD_LL install failed", {{"error", error}});
    return std::unexpected(hotkey_failed(error));
  }
  escape_slot = EscapeSlot{hook, g};
  // Published last, when the hook and its slot are both in place.
  escape_generation.store(g);
  log::info(escape_target, "Escape busy-only WH_KEYBOARD_LL installed", {});
  return {};
}

// Can be repeated: with no hook installed it still disarms and answers success. The stored
// application stays, so a later installation finds it.
Result<void> remove_escape_hook() {
  std::lock_guard lock(escape_slot_mutex);
  escape_generation.store(-1);
  auto old = std::exchange(escape_slot, std::nullopt);
  if (!old) return {};
  if (!platform::unhook_windows_hook_ex(old->hook)) {
    const std::uint32_t code = platform::last_error();
    escape_slot = old;
    return std::unexpected(hotkey_failed(windows_error_text(code)));
  }
  log::info(escape_target, "Escape LL hook uninstalled", {});
  return {};
}

// The hook itself isn't removed; without an application its procedure passes every key on.
void forget_escape_hook_application() {
  std::lock_guard lock(escape_context_mutex);
  escape_context.reset();
}

// Runs for keyboard input of the whole system, so whatever isn't a cancelling Escape goes to the
// next hook. A negative code must be passed on by the rules of Windows hooks. WM_SYSKEYDOWN covers
// Escape pressed with Alt held.
platform::LResult escape_hook_proc(int code, platform::WParam msg, const platform::KbdLlHookStruct& key) {
  const bool key_down = msg == platform::wm::keydown || msg == platform::wm::syskeydown;
  auto app = stored_escape_context();
  if (code < 0 || !key_down || key.vk_code != platform::vk_escape || !app) {
    return platform::call_next_hook_ex(code, msg, key);
  }
  const std::int64_t h = escape_generation.load();
  auto ctx = app->try_state<session::AppContext>();
  if (!ctx) return platform::call_next_hook_ex(code, msg, key);
  // The armed generation and the question whether anything is cancellable are judged in one call.
  // No answer means the key isn't wanted here and other programs get it.
  const std::optional<std::uint64_t> generation =
      ctx->shortcut().current_generation_if(h, [&] { return is_session_cancellable(*ctx); });
  if (!generation) return platform::call_next_hook_ex(code, msg, key);
  request_shortcut_action(*app, session::ShortcutAction::cancel, *generation);
  // A non-zero answer swallows the key, so the Escape that cancels a dictation doesn't also close
  // a dialog in the foreground program. The key-up still goes through.
  return 1;
}

// An empty function brings the default toggle back.
void set_toggle_dictation(ToggleDictation toggle) {
  std::lock_guard lock(toggle_mutex);
  installed_toggle() = std::move(toggle);
}

Result<void> toggle_dictation_session(const platform::AppHandle& app) {
  ToggleDictation toggle;
  {
    std::lock_guard lock(toggle_mutex);
    // Copied under the lock and called outside it, so a long toggle blocks nobody and a toggle may
    // itself call set_toggle_dictation without deadlock.
    toggle = installed_toggle();
  }
  return toggle ? toggle(app) : default_toggle(app);
}

}  // namespace murmia::shell
