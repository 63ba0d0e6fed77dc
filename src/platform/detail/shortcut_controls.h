// The global-shortcut service's test controls that each backend answers (platform/testing/shortcut_probe.h forwards
// to them), and its armed faults, kept the same way by both backends; the backend holds its own lock around every
// call. The program never calls them; the simulation's manual run presses its keys through them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"

namespace murmia::platform::detail {

enum class ShortcutCall : std::uint8_t { unregister_all, register_hotkey, module_handle, set_hook, unhook };

struct ShortcutFault {
  std::uint32_t code = 0;
  std::string text;
  int times = 0;
};

class ShortcutFaults {
 public:
  void arm(ShortcutCall call, ShortcutFault fault) { faults_[call] = std::move(fault); }
  // Takes one planned failure of the call.
  std::optional<ShortcutFault> take(ShortcutCall call) {
    auto found = faults_.find(call);
    if (found == faults_.end()) return std::nullopt;
    ShortcutFault fault = found->second;
    if (--found->second.times <= 0) faults_.erase(found);
    return fault;
  }
  void clear() { faults_.clear(); }

 private:
  std::map<ShortcutCall, ShortcutFault> faults_;
};

struct DeliveredKey {
  Hwnd window = 0;
  Vk vk = 0;
  bool up = false;
};

// What platform/testing/shortcut_probe.h says of each, answered by the backend.
void shortcut_key(Vk vk, bool down);
void shortcut_queue_presses(int count);
void shortcut_hold_elsewhere(const Hotkey& hotkey);
void shortcut_fail(ShortcutCall call, std::uint32_t code, std::string text, int times);
std::optional<Hotkey> shortcut_registered();
std::size_t shortcut_registration_changes();
std::size_t shortcut_hooks_installed();
std::size_t shortcut_queued_presses();
std::optional<int> shortcut_take_quit();
std::vector<DeliveredKey> shortcut_delivered();
void shortcut_reset();

// The combination as a user presses it, through shortcut_key: its modifiers down, the key down (and `repeats`
// auto-repeated key-downs), then everything up in reverse order. The same on every backend.
void shortcut_press(const Hotkey& hotkey, int repeats);

}  // namespace murmia::platform::detail
