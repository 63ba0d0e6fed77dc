// The global-shortcut service and the low-level keyboard hook. The hotkey parser is real and exact; the service
// (registration, WM_HOTKEY delivery through its hidden message window) and the WH_KEYBOARD_LL hook chain are
// the system's on Windows and simulated on the simulated desktop; platform::probes::Shortcuts
// (platform/testing/shortcut_probe.h) scripts them on both.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace murmia::platform {

enum HotkeyModifier : std::uint8_t {
  modifier_ctrl = 1,
  modifier_alt = 2,
  modifier_shift = 4,
  modifier_super = 8,
};

struct Hotkey {
  std::uint8_t modifiers = 0;  // HotkeyModifier bits
  std::string key;             // canonical key name: "Space", "A", "7", "F5", "Enter", "Tab", ...

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// Splits at "+", trims each token and reads modifier names without regard to case; the last token is the one
// main key. Errors are the service's texts:
//   "Found empty token while parsing hotkey: <text>"
//   "Invalid hotkey format: "<text>", an hotkey should have the modifiers first and only one main key, ..."
//   "Couldn't recognize "<key>" as a valid key for hotkey"
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);
// The virtual key of a canonical key name as parse_hotkey gives it ("Space", "A", "F5", "PageUp", ...); none for
// another name.
std::optional<std::uint16_t> hotkey_virtual_key(std::string_view key);

namespace wm {
inline constexpr Msg quit = 0x0012;
inline constexpr Msg keydown = 0x0100;
inline constexpr Msg keyup = 0x0101;
inline constexpr Msg syskeydown = 0x0104;
inline constexpr Msg syskeyup = 0x0105;
inline constexpr Msg hotkey = 0x0312;
}  // namespace wm

inline constexpr std::uint16_t vk_escape = 0x1B;

// The class of the service's hidden message window; the program finds that window among its thread's windows by
// this exact name.
inline constexpr std::string_view global_shortcut_window_class = "global_hotkey_app";

enum class ShortcutState : std::uint8_t { pressed, released };
// Called on the thread that owns the service's window, from its message handling.
using ShortcutHandler = std::function<void(const Hotkey&, ShortcutState)>;

// Creates the service's hidden message window on the calling thread, whose loop delivers the presses; answers
// the window (the one already made when called again).
Hwnd start_global_shortcut_service(MainLoop& loop);
// Both fail with the service's text. Registration always asks for one WM_HOTKEY per physical press (the
// MOD_NOREPEAT behaviour): holding the combination never repeats it.
std::expected<void, std::string> shortcut_unregister_all();
std::expected<void, std::string> shortcut_register(const Hotkey& hotkey, ShortcutHandler handler);

// The calling thread's message queue as far as the service's window uses it. WM_QUIT is answered whatever the
// filter, as PeekMessageW does.
struct QueuedMessage {
  Hwnd window = 0;
  Msg msg = 0;
  WParam wparam = 0;
};
std::optional<QueuedMessage> peek_message(Hwnd window, Msg first, Msg last, bool remove);
void post_quit_message(int code);
// EnumThreadWindows: the top-level windows of the thread in creation order until `visit` answers false; false
// when the thread has no window.
bool enum_thread_windows(std::uint32_t thread_id, const std::function<bool(Hwnd)>& visit);
std::uint32_t get_current_process_id();

// WH_KEYBOARD_LL.
using HHook = std::uintptr_t;
using HModule = std::uintptr_t;
struct KbdLlHookStruct {
  std::uint32_t vk_code = 0;
  std::uint32_t scan_code = 0;
  std::uint32_t flags = 0;  // LLKHF_INJECTED 0x10, LLKHF_UP 0x80
  std::uint32_t time = 0;
};
using LowLevelKeyboardProc = LResult (*)(int code, WParam msg, const KbdLlHookStruct& key);
// GetModuleHandleW(NULL): 0 with last_error when it fails.
HModule get_module_handle();
// 0 (or all ones) with last_error when it fails. The procedure runs on the installing thread.
HHook set_windows_hook_ex_keyboard_ll(LowLevelKeyboardProc proc, HModule module);
bool unhook_windows_hook_ex(HHook hook);
// The next hook of the chain; past the last one the key goes on to the application (answers 0).
LResult call_next_hook_ex(int code, WParam msg, const KbdLlHookStruct& key);

}  // namespace murmia::platform
