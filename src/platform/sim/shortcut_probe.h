// Test controls of the simulated global-shortcut service and the low-level keyboard hooks. The program never
// includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/global_shortcut.h"
#include "platform/input.h"

namespace murmia::platform::sim {

class Shortcuts {
 public:
  // A physical key event. The low-level hooks see it first (on the calling thread), the last installed first; a
  // key-down of a registered combination then becomes one WM_HOTKEY on the service's window (a held key's
  // repeated key-downs none); everything else reaches the foreground window. A key-down of a key that is held
  // already is an auto-repeat.
  static void key(Vk vk, bool down);
  // Presses and releases the combination: its modifiers down, the key down (and `repeats` auto-repeated
  // key-downs), then everything up in reverse order.
  static void press(const Hotkey& hotkey, int repeats = 0);
  // Queues `count` WM_HOTKEY messages for the current registration, as presses the loop has not handled yet.
  static void queue_presses(int count);

  // Another program holds the combination: registering it fails.
  static void hold_elsewhere(const Hotkey& hotkey);

  enum class Call : std::uint8_t { unregister_all, register_hotkey, module_handle, set_hook, unhook };
  // The next calls fail: the service's calls with `text`, the hook calls with the Windows error `code`.
  static void fail(Call call, std::uint32_t code, std::string text = {}, int times = 1);

  // The registered combination, if any; how often the service's registrations were changed.
  static std::optional<Hotkey> registered();
  static std::size_t registration_changes();
  static std::size_t hooks_installed();
  // WM_HOTKEY messages still queued on the service's window.
  static std::size_t queued_presses();
  // The code of a WM_QUIT waiting in the thread's queue.
  static std::optional<int> quit_posted(std::uint64_t thread);

  struct Delivered {
    Hwnd window = 0;
    Vk vk = 0;
    bool up = false;
  };
  // Key events that reached the foreground window.
  static std::vector<Delivered> delivered();

  static void reset();
};

}  // namespace murmia::platform::sim
