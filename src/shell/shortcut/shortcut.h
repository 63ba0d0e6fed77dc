// The global shortcut and the Escape hook, both owned by the main thread. A synchronisation brings the service's
// registration in step with the settings' hotkey, the settings page's capture and the exit; presses and Escape
// only record the wanted action, and a short-lived thread has the main thread perform it, so a burst of
// requests becomes one action with a cancel winning over a toggle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "app/session/context_records.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "platform/global_shortcut.h"

namespace murmia::shell {

// None, or HotkeyFailed with the parser's message.
Result<void> hotkey_parse_error(std::string_view text);

// Runs sync_global_shortcuts on the main thread (inline when called there) and waits for its answer.
Result<void> await_shortcut_registration(const platform::AppHandle& app);
// Only on the main thread.
Result<void> sync_global_shortcuts(const platform::AppHandle& app);
// The settings page's capture of a new combination: while it runs no shortcut is registered and Escape is not
// watched; its start makes earlier handlers, hooks and pending actions stale.
Result<void> set_hotkey_capture(const platform::AppHandle& app, bool capturing);
// The same from any thread: it runs on the main thread and is waited for.
Result<void> set_hotkey_capture_on_main_thread(const platform::AppHandle& app, bool capturing);

// Safe on any thread; drops the request while capturing, when stale, or (cancel) when nothing is cancellable.
void request_shortcut_action(const platform::AppHandle& app, session::ShortcutAction action, std::uint64_t generation);
// The main-thread task of a hand-over: performs the pending action when it is still wanted.
void run_pending_shortcut_action(const platform::AppHandle& app);
// A dictation in flight, a running transcription (a history retry included) or a text being delivered.
bool is_session_cancellable(session::AppContext& ctx);

// The busy-only Escape hook, armed for the current shortcut generation.
Result<void> install_escape_hook(const platform::AppHandle& app);
Result<void> remove_escape_hook();
// The hook keeps the first application it was installed for, as the process has one; tests make one each.
void forget_escape_hook_application();
platform::LResult escape_hook_proc(int code, platform::WParam msg, const platform::KbdLlHookStruct& key);

// What a press of the shortcut toggles: the dictation control's toggle, unless a test installs its own.
using ToggleDictation = std::function<Result<void>(const platform::AppHandle&)>;
void set_toggle_dictation(ToggleDictation toggle);
Result<void> toggle_dictation_session(const platform::AppHandle& app);

}  // namespace murmia::shell
