// The global-shortcut service. Its hotkey parser is real and exact; the service itself (registration, WM_HOTKEY
// delivery) is simulated on this platform and comes with the desktop integration.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

}  // namespace murmia::platform
