// Keyboard input on Windows: SendInput records (a UTF-16 unit as KEYEVENTF_UNICODE, which reaches the focused
// control whatever the keyboard layout; a virtual key with its scan code) and GetAsyncKeyState.
#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/input.h"
#include "platform/win32/input_seam.h"

namespace murmia::platform {
namespace {

// The keys whose scan codes carry the E0 prefix.
bool is_extended(Vk vk) {
  switch (vk) {
    case vk_left:
    case vk_up:
    case vk_right:
    case vk_down:
    case vk_rcontrol:
    case vk_rmenu:
    case vk_lwin:
    case vk_rwin:
    case VK_INSERT:
    case VK_DELETE:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
      return true;
    default:
      return false;
  }
}

std::atomic<win32::InputSeam*> installed_input_seam{nullptr};

std::uint32_t system_send_input(std::span<const KeyInput> inputs) {
  if (inputs.empty()) return 0;
  std::vector<INPUT> records(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    INPUT& record = records[i];
    record.type = INPUT_KEYBOARD;
    KEYBDINPUT& k = record.ki;
    if (inputs[i].vk == 0) {
      k.wVk = 0;
      k.wScan = static_cast<WORD>(inputs[i].unicode);
      k.dwFlags = KEYEVENTF_UNICODE;
    } else {
      k.wVk = inputs[i].vk;
      k.wScan = static_cast<WORD>(MapVirtualKeyW(inputs[i].vk, MAPVK_VK_TO_VSC));
      k.dwFlags = is_extended(inputs[i].vk) ? KEYEVENTF_EXTENDEDKEY : 0;
    }
    if (inputs[i].key_up) k.dwFlags |= KEYEVENTF_KEYUP;
    k.time = 0;
    k.dwExtraInfo = 0;
  }
  return SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
}

}  // namespace

std::uint32_t send_input(std::span<const KeyInput> inputs) {
  if (auto* s = installed_input_seam.load()) return s->send(inputs, &system_send_input);
  return system_send_input(inputs);
}

std::int16_t get_async_key_state(Vk key) {
  if (auto* s = installed_input_seam.load()) {
    if (auto held = s->key_state(key)) return *held;
  }
  return GetAsyncKeyState(key);
}

namespace win32 {
void install_input_seam(InputSeam* installed) { installed_input_seam.store(installed); }
}  // namespace win32

}  // namespace murmia::platform
