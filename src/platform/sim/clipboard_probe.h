// Test controls of the simulated clipboard. The program never includes this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/clock.h"

namespace murmia::platform::sim {

class Clipboard {
 public:
  // Another program keeps the clipboard open until `until` on the installed clock.
  static void hold_until(Instant until);
  // Puts content of any format there, as another program would.
  static void set_content(std::uint32_t format, std::vector<std::uint8_t> bytes);
  static std::map<std::uint32_t, std::vector<std::uint8_t>> content();
  // The CF_UNICODETEXT content up to its first zero unit; none when that format is absent.
  static std::optional<std::u16string> text();
  // Blocks allocated and neither freed nor taken by the clipboard.
  static std::size_t live_blocks();
  static bool is_open();
  // How many OpenClipboard calls were made (failed ones included).
  static std::size_t open_attempts();
  static void reset();
};

}  // namespace murmia::platform::sim
