// A small, strict JSON reader for journal lines: RFC 8259 syntax only, members kept in document order with their
// duplicates (the line reader must see a repeated key to refuse it), numbers kept as their text so integer rules
// can be checked exactly. Private to the journal.
//
// Why the journal does not read its lines with json::TextReader, the settings reader: the two disagree on what
// a well-formed document is, and each side's rule is fixed by its format.
// - Numbers: a line member the journal does not know is skipped whatever it holds, as long as it is well-formed
//   JSON, so `"x":1e400` must not cost the line. The settings reader refuses a number beyond the range of a double
//   ("number out of range") wherever it stands, skipped values included.
// - Nesting: the journal refuses a line nested deeper than its limit anywhere, skipped members included, so a
//   hostile line costs no more than a bounded walk. The settings reader applies its limit only to the values it
//   reads and skips deeper input unchecked.
// Everything else (whitespace, escapes, surrogate pairs, literals, what follows the value) is the same RFC 8259
// grammar in both; the UTF-8 rules are the shared ones of platform/text.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmia::journal::detail {

struct JsonValue {
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // a string's decoded content, or a number's text as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool is(Kind k) const { return kind == k; }
};

// Nesting deeper than this refuses the text, so a hostile line cannot exhaust the stack.
inline constexpr int json_depth_limit = 128;

// Exactly one JSON value with only JSON whitespace around it, or nothing. `text` must be valid UTF-8.
std::optional<JsonValue> parse_strict_json(std::string_view text);

// The integer a number's text holds: digits only (an optional "-" for signed), no fraction or exponent, in range.
// "-0" is refused, as it is not a plain integer.
std::optional<std::uint64_t> json_unsigned(const JsonValue& value, std::uint64_t max);
std::optional<std::int64_t> json_signed(const JsonValue& value, std::int64_t min, std::int64_t max);

}  // namespace murmia::journal::detail
