// Keyboard input sent to the focused control (SendInput). On this system the input goes to the simulated
// desktop: each accepted Unicode key-down appends its UTF-16 unit to the text of the focused window's control,
// VK_RETURN appends a line feed and VK_TAB a tab.
#pragma once

#include <cstdint>
#include <span>

namespace murmia::platform {

inline constexpr std::uint16_t vk_return = 0x0D;
inline constexpr std::uint16_t vk_tab = 0x09;

struct KeyInput {
  std::uint16_t vk = 0;  // 0 for a Unicode unit
  char16_t unicode = 0;  // the UTF-16 unit of a KEYEVENTF_UNICODE record
  bool key_up = false;   // KEYEVENTF_KEYUP
};

// Answers the number of records accepted.
std::uint32_t send_input(std::span<const KeyInput> inputs);

}  // namespace murmia::platform
