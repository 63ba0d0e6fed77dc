// Typing a transcript into the target as synthetic keyboard input: the wait for the shortcut's keys to be let
// go, the key units (Enter and Tab as keys in Edit controls), and SendInput in chunks whose size follows how long
// each call took, with the target checked again before every chunk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/delivery/clipboard.h"
#include "app/delivery/insertion_target.h"
#include "platform/input.h"

namespace murmia::delivery {

// One key press: a virtual key, or (virtual_key 0) a UTF-16 unit.
struct KeyStroke {
  std::uint16_t virtual_key = 0;
  std::uint16_t code = 0;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};
// The strokes of one character, never split across two calls: one, or two for a surrogate pair.
using KeyUnit = std::vector<KeyStroke>;

struct SendInputResult {
  enum class Kind : std::uint8_t { Complete, Zero, Partial, Odd };
  Kind kind = Kind::Complete;
  std::uint32_t accepted = 0;  // for Partial and Odd
  friend bool operator==(const SendInputResult&, const SendInputResult&) = default;
};
// "Complete", "Zero", "Partial { accepted: N }", "Odd { accepted: N }".
std::string send_result_log_form(const SendInputResult& result);

inline constexpr std::size_t chromium_first_chunk = 64;
inline constexpr std::size_t first_chunk = 512;

// The keys of the shortcut text whose release typing waits for, in the order they are checked.
std::vector<platform::Vk> watched_keys(std::string_view hotkey);
// Waits (8 ms apart) until no watched key is held, or 300 ms passed.
void wait_for_key_release(const std::vector<platform::Vk>& keys);

bool is_edit_class(std::string_view window_class);
bool is_chromium_class(std::string_view window_class);

// The key unit that starts at `i` of the text: its strokes and how many UTF-16 units it takes. C0 controls other
// than TAB, CR and LF, and DEL, have no strokes (a provider's text must not backspace, paste or escape in the
// user's field).
struct KeyUnitAt {
  std::array<KeyStroke, 2> strokes;
  std::uint8_t strokes_count = 0;  // 0: a control left out
  std::uint8_t length = 1;
};
KeyUnitAt key_unit_at(std::u16string_view text, std::size_t i, bool edit_class);
// The key units of the whole text, the controls left out counted in `skipped`.
std::vector<KeyUnit> build_key_units(std::u16string_view text, bool edit_class, std::size_t& skipped);
// The next chunk size after a complete call of `elapsed_ms`.
std::size_t next_chunk_size(std::size_t current, std::uint64_t elapsed_ms);

SendInputResult send_input_events(std::span<const KeyStroke> strokes);

struct TypingJob {
  std::optional<session::InsertionTarget> target;
  std::string transcript;
  std::string hotkey;
  std::function<bool()> cancelled;  // true once the dictation was cancelled or superseded
};
InsertionOutcome send_unicode_text(const OwnWindows& own, const TypingJob& job);

}  // namespace murmia::delivery
