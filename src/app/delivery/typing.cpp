/*
 * Types a transcript into the target window as chunks of synthetic key events and turns each
 * ending into an InsertionOutcome. send_unicode_text waits for the shortcut's keys, inspects the
 * target once to fix the focus window and the window class, then loops: check for a cancel,
 * inspect again, gather whole characters, send them, resize the chunk. key_unit_at alone maps text
 * to strokes, so the counting pass, the skipping and the chunk filling agree on where a character
 * ends. Once one chunk has been accepted in full, a later stop ends as a partial delivery instead
 * of a copy with a reason.
 */
#include "app/delivery/typing.h"

#include <chrono>
#include <span>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"

namespace murmia::delivery {
namespace {

// The limit bounds the wait: a key that stays down delays typing by roughly 300 ms and never
// blocks it.
constexpr auto key_poll = std::chrono::milliseconds(8);
constexpr auto key_wait_limit = std::chrono::milliseconds(300);

// A clock that stands still or steps back gives 0, so the unsigned result cannot wrap. Fractions
// are cut off: 8.9 ms counts as 8, which next_chunk_size still treats as fast.
std::uint64_t elapsed_ms(platform::Instant since) {
  const auto d = platform::sys_clock().now() - since;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return secs * 1000 + rest / 1'000'000;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_dropped_control(char16_t u) { return (u < 0x20 && u != u'\t' && u != u'\r' && u != u'\n') || u == 0x7F; }

// What a stopped delivery ends in: the whole transcript after text was typed, else a copy with the reason.
InsertionOutcome stop_with(const TypingJob& job, bool delivered, InsertionFailureReason reason) {
  return delivered ? copy_transcript_after_partial(job.transcript)
                   : copy_transcript_with_reason(job.transcript, reason);
}

// Meant for modes other than SendUnicode. RestoreThenSend carries only the struct's default
// reason, NoTarget, which would mislead in a log or message, so it is reported as FocusNotReady.
InsertionFailureReason copy_reason(const InsertionMode& mode) {
  return mode.kind == InsertionMode::Kind::CopyOnly ? mode.reason : InsertionFailureReason::FocusNotReady;
}

// The accepted records ended on a key-down: its key-up goes in one more call, so no key stays down in the target.
void release_stuck_key(const std::vector<KeyStroke>& strokes, std::uint32_t accepted) {
  // Each stroke became two records, down then up, so an odd count ends on a down. With 5 accepted,
  // (5 - 1) / 2 = 2 picks the third stroke, whose down was the fifth record. The count must be at
  // least 1.
  const KeyStroke& stroke = strokes[(accepted - 1) / 2];
  platform::KeyInput up;
  if (stroke.virtual_key != 0) {
    up.vk = stroke.code;
  } else {
    up.unicode = static_cast<char16_t>(stroke.code);
  }
  up.key_up = true;
  if (platform::send_input({&up, 1}) != 1) {
    log::warn(insert_engine_log_target, "insertion key release failed",
              {{"virtual_key", stroke.virtual_key != 0}, {"code", stroke.code}});
  }
}

}  // namespace

std::string send_result_log_form(const SendInputResult& result) {
  switch (result.kind) {
    case SendInputResult::Kind::Complete:
      return "Complete";
    case SendInputResult::Kind::Zero:
      return "Zero";
    case SendInputResult::Kind::Partial:
      return "Partial { accepted: " + std::to_string(result.accepted) + " }";
    case SendInputResult::Kind::Odd:
      return "Odd { accepted: " + std::to_string(result.accepted) + " }";
  }
  return "Zero";
}

// Splits the text at each plus sign and ignores case and surrounding blanks. "Ctrl+Shift+Space"
// gives both control keys, both shift keys and space; a piece that matches no name, such as a
// letter, adds nothing.
std::vector<platform::Vk> watched_keys(std::string_view hotkey) {
  std::vector<platform::Vk> keys;
  std::size_t start = 0;
  // The bound includes the size, so an empty text or a trailing plus yields one empty piece that
  // matches nothing. The break after the last piece ends the loop.
  while (start <= hotkey.size()) {
    const std::size_t plus = hotkey.find('+', start);
    const std::size_t end = plus == std::string_view::npos ? hotkey.size() : plus;
    const std::string piece = platform::lower_ascii(platform::trim_ascii(hotkey.substr(start, end - start)));
    if (piece == "ctrl" || piece == "control") {
      keys.insert(keys.end(), {platform::vk_lcontrol, platform::vk_rcontrol});
    } else if (piece == "shift") {
      keys.insert(keys.end(), {platform::vk_lshift, platform::vk_rshift});
    } else if (piece == "alt") {
      keys.insert(keys.end(), {platform::vk_lmenu, platform::vk_rmenu});
    } else if (piece == "win" || piece == "meta") {
      keys.insert(keys.end(), {platform::vk_lwin, platform::vk_rwin});
    } else if (piece == "space") {
      keys.push_back(platform::vk_space);
    } else if (piece == "up" || piece == "down" || piece == "left" || piece == "right") {
      // Naming one arrow watches all four.
      keys.insert(keys.end(), {platform::vk_up, platform::vk_down, platform::vk_left, platform::vk_right});
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

void wait_for_key_release(const std::vector<platform::Vk>& keys) {
  auto& clock = platform::sys_clock();
  const platform::Instant start = clock.now();
  for (;;) {
    bool held = false;
    for (platform::Vk key : keys) {
      // The top bit says the key is down now. The other bits are masked out, so a press that has
      // already ended does not count as held.
      if ((static_cast<std::uint16_t>(platform::get_async_key_state(key)) & 0x8000u) != 0) {
        held = true;
        break;
      }
    }
    // The keys are tested before the time, so an empty list returns without sleeping.
    if (!held || clock.now() - start >= key_wait_limit) return;
    clock.sleep_for(key_poll);
  }
}

// "Edit" has to match as a whole, while "RichEdit20W" matches by its first eight letters, which
// accepts the class's versioned names.
bool is_edit_class(std::string_view window_class) {
  const std::string_view name = platform::trim_ascii(window_class);
  if (platform::equals_ignoring_ascii_case(name, "edit")) return true;
  return name.size() >= 8 && platform::equals_ignoring_ascii_case(name.substr(0, 8), "richedit");
}

bool is_chromium_class(std::string_view window_class) {
  const std::string_view name = platform::trim_ascii(window_class);
  return name.starts_with("Chrome_WidgetWin") || name.starts_with("Chrome_RenderWidgetHost");
}

// The index must lie inside the text. The length is at least 1 even for a dropped control, which
// is what keeps the callers' loops moving.
KeyUnitAt key_unit_at(std::u16string_view text, std::size_t i, bool edit_class) {
  const char16_t u = text[i];
  const auto unicode = [](char16_t c) { return KeyStroke{0, static_cast<std::uint16_t>(c)}; };
  const auto virtual_key = [](platform::Vk key) { return KeyStroke{1, key}; };
  // Tested before the lone CR below: otherwise the pair would be typed as two line breaks. It
  // takes two text units but gives one stroke.
  if (u == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
    return {{edit_class ? virtual_key(platform::vk_return) : unicode(u'\n')}, 1, 2};
  }
  // Both halves stay in one unit so that a chunk border cannot part them. A surrogate without its
  // partner falls through to the last return and goes out as a single unit.
  if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
    return {{unicode(u), unicode(text[i + 1])}, 2, 2};
  }
  if (u == u'\r' || u == u'\n') return {{edit_class ? virtual_key(platform::vk_return) : unicode(u)}, 1, 1};
  if (u == u'\t') return {{edit_class ? virtual_key(platform::vk_tab) : unicode(u)}, 1, 1};
  if (is_dropped_control(u)) return {{}, 0, 1};
  return {{unicode(u)}, 1, 1};
}

std::vector<KeyUnit> build_key_units(std::u16string_view text, bool edit_class, std::size_t& skipped) {
  std::vector<KeyUnit> units;
  skipped = 0;
  for (std::size_t i = 0; i < text.size();) {
    const KeyUnitAt unit = key_unit_at(text, i, edit_class);
    if (unit.strokes_count == 0) {
      ++skipped;
    } else {
      units.emplace_back(unit.strokes.begin(), unit.strokes.begin() + unit.strokes_count);
    }
    i += unit.length;
  }
  return units;
}

// A fast call jumps straight to 1024, even from 32, and a middling one keeps the size. From 80 ms
// on, 512 drops to 256 and 64 drops to 32, so a slow target gets more frequent checks between
// calls.
std::size_t next_chunk_size(std::size_t current, std::uint64_t ms) {
  if (ms <= 8) return 1024;
  if (ms < 80) return current;
  return current < 256 ? 32 : 256;
}

// Three strokes make six records: 6 accepted is Complete, 4 is Partial, 5 is Odd and 0 is Zero. An
// empty span sends nothing and counts as Complete.
SendInputResult send_input_events(std::span<const KeyStroke> strokes) {
  if (strokes.empty()) return {};
  std::vector<platform::KeyInput> records;
  records.reserve(strokes.size() * 2);
  for (const KeyStroke& s : strokes) {
    if (s.virtual_key != 0) {
      records.push_back({s.code, 0, false});
      records.push_back({s.code, 0, true});
    } else {
      records.push_back({0, static_cast<char16_t>(s.code), false});
      records.push_back({0, static_cast<char16_t>(s.code), true});
    }
  }
  const std::uint32_t accepted = platform::send_input(records);
  if (accepted == 0) return {SendInputResult::Kind::Zero, 0};
  // Tested before Partial, because an odd count is also a short one but leaves a key down that the
  // caller has to release.
  if (accepted % 2 == 1) return {SendInputResult::Kind::Odd, accepted};
  if (accepted < records.size()) return {SendInputResult::Kind::Partial, accepted};
  return {};
}

InsertionOutcome send_unicode_text(const OwnWindows& own, const TypingJob& job) {
  // A modifier still held would combine with the typed keys, so the wait comes before everything
  // else. The cancel check follows it because a cancel can arrive during the wait.
  wait_for_key_release(watched_keys(job.hotkey));
  if (job.cancelled && job.cancelled()) return InsertionOutcome::cancelled_before_delivery();

  const TargetSnapshot first = inspect_insertion_target(own, job.target);
  const InsertionMode first_mode = decide_insertion_mode(first);
  if (first_mode.kind != InsertionMode::Kind::SendUnicode) {
    log_insertion_decision("after_keys_up", first, first_mode);
    return copy_transcript_with_reason(job.transcript, copy_reason(first_mode));
  }
  // Every later inspection must report this same focus window, or none if there was none here.
  const std::optional<platform::Hwnd> focus = first.focus_hwnd;
  const std::string window_class = first.window_class.value_or("");

  const bool edit = is_edit_class(window_class);
  std::size_t chunk_size = is_chromium_class(window_class) ? chromium_first_chunk : first_chunk;
  // The key records are made chunk by chunk, as they are sent: a long transcript costs its UTF-16 form and one
  // chunk's records, never a record per character held at once.
  const std::u16string text = platform::utf8_to_utf16(job.transcript);
  // A counting pass without storing strokes: it gives the totals for the logs and lets the warning
  // go out before the first key is sent.
  std::size_t skipped = 0;
  std::uint64_t unit_count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const KeyUnitAt unit = key_unit_at(text, i, edit);
    (unit.strokes_count == 0 ? skipped : unit_count) += 1;
    i += unit.length;
  }
  if (skipped > 0) {
    log::warn(insert_engine_log_target, "insertion control characters left out", {{"count", skipped}});
  }

  const platform::Instant insert_start = platform::sys_clock().now();
  std::size_t position = 0;  // in UTF-16 units of the text
  bool delivered = false;
  std::vector<KeyStroke> strokes;
  // Steps over dropped controls so that each round starts on a character with strokes. Controls at
  // the end of the text therefore cause no further inspection, which could turn a finished
  // delivery into a partial one.
  const auto skip_dropped = [&] {
    while (position < text.size()) {
      const KeyUnitAt unit = key_unit_at(text, position, edit);
      if (unit.strokes_count != 0) return;
      position += unit.length;
    }
  };
  skip_dropped();
  while (position < text.size()) {
    if (job.cancelled && job.cancelled()) {
      return delivered ? copy_transcript_after_partial(job.transcript) : InsertionOutcome::cancelled_before_delivery();
    }
    const TargetSnapshot snap = inspect_insertion_target(own, job.target);
    const InsertionMode mode = decide_insertion_mode(snap);
    if (mode.kind != InsertionMode::Kind::SendUnicode) {
      log_insertion_decision("before_chunk", snap, mode);
      return stop_with(job, delivered, copy_reason(mode));
    }
    // Checked apart from the mode, because SendUnicode alone does not prove that the keyboard
    // focus is still in the control where typing began.
    if (snap.focus_hwnd != focus) {
      log_insertion_decision("focus_changed_during_delivery", snap, mode);
      return stop_with(job, delivered, InsertionFailureReason::FocusNotReady);
    }

    // The chunk: whole characters only, the first one even when it alone is larger than the chunk.
    strokes.clear();
    std::size_t end = position;
    while (end < text.size()) {
      const KeyUnitAt unit = key_unit_at(text, end, edit);
      // The size counts strokes, and each stroke becomes two records. With a limit of 64 and 63
      // strokes gathered, a surrogate pair would make 65, so it waits for the next chunk.
      if (!strokes.empty() && (strokes.size() >= chunk_size || strokes.size() + unit.strokes_count > chunk_size)) break;
      strokes.insert(strokes.end(), unit.strokes.begin(), unit.strokes.begin() + unit.strokes_count);
      end += unit.length;
    }

    const platform::Instant call_start = platform::sys_clock().now();
    const SendInputResult result = send_input_events(strokes);
    if (result.kind != SendInputResult::Kind::Complete) {
      log::warn(insert_engine_log_target, "insertion keyboard delivery incomplete",
                {{"planned_events", static_cast<std::uint64_t>(strokes.size() * 2)},
                 {"result", send_result_log_form(result)}});
      if (result.kind == SendInputResult::Kind::Odd) release_stuck_key(strokes, result.accepted);
      // Only a first call that accepted nothing left the target untouched and can be reported as
      // SendBlocked. A Partial or Odd result, or a Zero after an earlier chunk, means some text is
      // already there.
      if (result.kind == SendInputResult::Kind::Zero && !delivered) {
        return copy_transcript_with_reason(job.transcript, InsertionFailureReason::SendBlocked);
      }
      return copy_transcript_after_partial(job.transcript);
    }
    chunk_size = next_chunk_size(chunk_size, elapsed_ms(call_start));
    delivered = true;
    // The position moves only after a complete call, so it always marks text that was accepted in
    // full.
    position = end;
    skip_dropped();
  }

  log::info(insert_engine_log_target, "unicode insert completed",
            {{"policy", "send_unicode"},
             {"units", unit_count},
             {"insert_ms", elapsed_ms(insert_start)},
             {"class", window_class}});
  return InsertionOutcome::inserted();
}

}  // namespace murmia::delivery
