// Test controls of the global-shortcut service and the low-level keyboard hooks, answered by both backends. The
// simulated desktop answers from its own service and hook chain; the Windows one registers with the system
// (RegisterHotKey on the service's window, another program's hold on the desk thread's) and queues WM_HOTKEY on
// the service's real window, while the scripted key events run the program's hook procedures on the calling
// thread as the system's hook would, and are recorded where they reach no hook or hotkey. The program never
// includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/detail/shortcut_controls.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"

namespace murmia::platform::probes {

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
  // Queues `count` WM_HOTKEY messages for the current registration, as presses the loop has not handled yet. Called
  // on the thread of the service's window.
  static void queue_presses(int count);

  // Another program holds the combination: registering it fails.
  static void hold_elsewhere(const Hotkey& hotkey);

  using Call = detail::ShortcutCall;
  // The next calls fail: the service's calls with `text`, the hook calls with the Windows error `code`.
  static void fail(Call call, std::uint32_t code, std::string text = {}, int times = 1);

  // The registered combination, if any; how often the service's registrations were changed.
  static std::optional<Hotkey> registered();
  static std::size_t registration_changes();
  static std::size_t hooks_installed();
  // WM_HOTKEY messages still queued on the service's window.
  static std::size_t queued_presses();
  // Takes the WM_QUIT waiting in the calling thread's queue, if any, and answers its code.
  static std::optional<int> take_quit();

  using Delivered = detail::DeliveredKey;
  // Key events that reached the foreground window.
  static std::vector<Delivered> delivered();

  // Forgets the registration, the other programs' holds, the faults, the counts, the keys held and delivered.
  static void reset();
};

}  // namespace murmia::platform::probes
