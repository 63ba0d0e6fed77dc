// What a record reader reads from: either the text of a document (read in one pass, in document order, with
// positions) or a value tree (objects in ascending byte order of their keys). Record readers are written once
// against this interface, so the settings file, command arguments and imported documents share one description
// of every record, its defaults and its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/decode_error.h"

namespace murmia::json {

enum class Kind { null, boolean, number, string, array, object };

// A number classified by value: a non-negative integer ("-0" included), a negative integer, or anything else (a
// fraction, an exponent, an integer outside both 64-bit ranges).
struct Number {
  enum class Type { unsigned_integer, negative_integer, floating };
  Type type = Type::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double floating_value = 0.0;
  // A floating number's nearest float; from text it is rounded from the digits themselves, not from the double.
  float single_value = 0.0f;
  double as_double() const;
};

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the value at the current position.
  virtual Decoded<Kind> peek() = 0;
  virtual Decoded<std::string> take_string() = 0;
  virtual Decoded<bool> take_bool() = 0;
  virtual Decoded<void> take_null() = 0;
  virtual Decoded<Number> take_number() = 0;
  // The whole value at the current position as a tree (depth-limited for text).
  virtual Decoded<nlohmann::json> take_value() = 0;
  // Drops the value at the current position; for text it must still be well-formed, at any depth.
  virtual Decoded<void> skip() = 0;

  // Object members: after begin_object, next_key gives each key in the source's order and leaves the position on
  // its value, which must then be taken or skipped; none once the object has closed.
  virtual Decoded<void> begin_object() = 0;
  virtual Decoded<std::optional<std::string>> next_key() = 0;
  // Array elements: next_element is true while an element stands at the position; once false it stays false.
  virtual Decoded<void> begin_array() = 0;
  virtual Decoded<bool> next_element() = 0;
  // After the last member of a record read in array form: the array must end here.
  virtual Decoded<void> end_record_array() = 0;

  // The index in `names` of the enumeration variant at the position (a name, or an object of one name whose value
  // is null); the unknown-variant message lists `names`.
  virtual Decoded<std::size_t> take_variant(std::span<const std::string_view> names) = 0;

  // The invalid-type error for the value at the position, described as found ("integer `5`", "map", ...).
  virtual DecodeError invalid_type(std::string_view expected) = 0;
  // Gives `message` the source's position, if it has one.
  virtual DecodeError error(std::string message) = 0;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// "integer `-1`", "floating point `9.0`" ...
std::string describe_number(const Number& number);
// "string \"a\\\"b\"": the text in double quotes with quotes, backslashes and control characters escaped; a long
// text is cut (platform::echo_text), so a refusal never repeats a huge value whole.
std::string describe_string(std::string_view text);
// "`name`" for a key or variant name from the input, cut like describe_string when it is long.
std::string quoted_name(std::string_view name);

}  // namespace murmia::json
