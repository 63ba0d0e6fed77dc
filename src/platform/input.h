// Keyboard input sent to the focused control (SendInput) and the state of the physical keys (GetAsyncKeyState).
// On this system the input goes to the simulated desktop: each accepted Unicode key-down reaches the focused
// control of the foreground window as its UTF-16 unit, whatever the keyboard layout; a virtual key goes through
// the layout (VK_RETURN is a line break, VK_TAB a tab).
#pragma once

#include <cstdint>
#include <span>

namespace murmia::platform {

using Vk = std::uint16_t;

inline constexpr Vk vk_tab = 0x09;
inline constexpr Vk vk_return = 0x0D;
inline constexpr Vk vk_space = 0x20;
inline constexpr Vk vk_left = 0x25;
inline constexpr Vk vk_up = 0x26;
inline constexpr Vk vk_right = 0x27;
inline constexpr Vk vk_down = 0x28;
inline constexpr Vk vk_lwin = 0x5B;
inline constexpr Vk vk_rwin = 0x5C;
inline constexpr Vk vk_lshift = 0xA0;
inline constexpr Vk vk_rshift = 0xA1;
inline constexpr Vk vk_lcontrol = 0xA2;
inline constexpr Vk vk_rcontrol = 0xA3;
inline constexpr Vk vk_lmenu = 0xA4;
inline constexpr Vk vk_rmenu = 0xA5;
inline constexpr Vk vk_oem_comma = 0xBC;
inline constexpr Vk vk_oem_period = 0xBE;

// One INPUT_KEYBOARD record (time 0, no extra information).
struct KeyInput {
  Vk vk = 0;             // 0 for a Unicode unit
  char16_t unicode = 0;  // the UTF-16 unit of a KEYEVENTF_UNICODE record (its wScan)
  bool key_up = false;   // KEYEVENTF_KEYUP
};

// Answers the number of records accepted; they are taken in order, so the accepted ones are a prefix.
std::uint32_t send_input(std::span<const KeyInput> inputs);

// The key's state now: the most significant bit is set while it is held.
std::int16_t get_async_key_state(Vk key);

}  // namespace murmia::platform
