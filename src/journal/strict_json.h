// A small, strict JSON reader for journal lines: RFC 8259 syntax only, members kept in document order with their
// duplicates (the line reader must see a repeated key to refuse it), numbers kept as their text so integer rules
// can be checked exactly. Private to the journal.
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
