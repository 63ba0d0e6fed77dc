// The shortcut's key presses as a user makes them, the same on every backend: the backend's shortcut_key runs each
// event through the hooks and the service.
#include "platform/detail/shortcut_controls.h"

#include <vector>

namespace murmia::platform::detail {

void shortcut_press(const Hotkey& hotkey, int repeats) {
  std::vector<Vk> keys;
  if (hotkey.modifiers & modifier_ctrl) keys.push_back(vk_lcontrol);
  if (hotkey.modifiers & modifier_alt) keys.push_back(vk_lmenu);
  if (hotkey.modifiers & modifier_super) keys.push_back(vk_lwin);
  if (hotkey.modifiers & modifier_shift) keys.push_back(vk_lshift);
  const auto main = hotkey_virtual_key(hotkey.key);
  if (main) keys.push_back(*main);
  for (Vk vk : keys) shortcut_key(vk, true);
  for (int i = 0; main && i < repeats; ++i) shortcut_key(*main, true);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) shortcut_key(*it, false);
}

}  // namespace murmia::platform::detail
