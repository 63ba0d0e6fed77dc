/*
 * Reads plain values (texts, flags, integers, floats, lists of texts) from a source and refuses a
 * value of the wrong kind with a message naming what was expected. Each scalar reader peeks before
 * it takes, so an invalid-type error is made while the value still stands at the position. The
 * integer widths share one range-checked reader, and errors from the source are handed on
 * unchanged.
 */
#include "json/record_reader.h"

namespace murmia::json {

Decoded<std::string> read_text(Source& source) {
  auto kind = source.peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  if (*kind != Kind::string) return decode_failure(source.invalid_type("a string"));
  return source.take_string();
}

Decoded<bool> read_flag(Source& source) {
  auto kind = source.peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  if (*kind != Kind::boolean) return decode_failure(source.invalid_type("a boolean"));
  return source.take_bool();
}

Decoded<std::optional<std::string>> read_optional_text(Source& source) {
  auto kind = source.peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  if (*kind == Kind::null) {
    // The null must be consumed as well, or the source would stay on it. The result is a success
    // holding no text, distinct from an error.
    if (auto ok = source.take_null(); !ok) return decode_failure(std::move(ok.error()));
    return std::optional<std::string>();
  }
  if (*kind != Kind::string) return decode_failure(source.invalid_type("a string"));
  auto text = source.take_string();
  if (!text) return decode_failure(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

namespace {

Decoded<std::uint64_t> read_unsigned(Source& source, std::uint64_t max, std::string_view expected) {
  auto kind = source.peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  if (*kind != Kind::number) return decode_failure(source.invalid_type(expected));
  auto number = source.take_number();
  if (!number) return decode_failure(std::move(number.error()));
  // The number is already taken, so messages describe the Number itself instead of asking the
  // source for the value at the position. For a u8, 256 and -1 are an invalid value, while 5.0 is
  // an invalid type although it is whole.
  switch (number->type) {
    case Number::Type::floating:
      return decode_failure(
          source.error(fmt::format("invalid type: {}, expected {}", describe_number(*number), expected)));
    case Number::Type::negative_integer:
      return decode_failure(
          source.error(fmt::format("invalid value: {}, expected {}", describe_number(*number), expected)));
    case Number::Type::unsigned_integer:
      if (number->unsigned_value > max) {
        return decode_failure(
            source.error(fmt::format("invalid value: {}, expected {}", describe_number(*number), expected)));
      }
      return number->unsigned_value;
  }
  return decode_failure(source.error("invalid number"));
}

}  // namespace

Decoded<std::uint8_t> read_u8(Source& source) {
  auto value = read_unsigned(source, 0xFF, "u8");
  if (!value) return decode_failure(std::move(value.error()));
  // The cast cannot lose bits, as the reader has refused anything above 0xFF.
  return static_cast<std::uint8_t>(*value);
}

Decoded<std::uint16_t> read_u16(Source& source) {
  auto value = read_unsigned(source, 0xFFFF, "u16");
  if (!value) return decode_failure(std::move(value.error()));
  return static_cast<std::uint16_t>(*value);
}

Decoded<std::uint32_t> read_u32(Source& source) {
  auto value = read_unsigned(source, 0xFFFFFFFFu, "u32");
  if (!value) return decode_failure(std::move(value.error()));
  return static_cast<std::uint32_t>(*value);
}

Decoded<std::uint64_t> read_u64(Source& source) {
  return read_unsigned(source, std::numeric_limits<std::uint64_t>::max(), "u64");
}

float narrow_to_f32(double value) {
  constexpr double max = std::numeric_limits<float>::max();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value > max || value < -max) {
    // A value that still rounds to the largest float stays finite; past that rounding point it is infinite.
    const float largest = std::numeric_limits<float>::max();
    // The largest float is 2^128 - 2^104, and its spacing is 2^104, so half a step is 2^103. The
    // limit 2^128 - 2^103 is exact in a double; a value right on it is a tie that rounds to even,
    // hence to infinity, which is why the comparison is strict.
    const double half_ulp = std::ldexp(1.0, 127 - 24);
    if (std::fabs(value) < max + half_ulp) return value > 0 ? largest : -largest;
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

Decoded<float> read_f32(Source& source) {
  auto kind = source.peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  if (*kind != Kind::number) return decode_failure(source.invalid_type("f32"));
  auto number = source.take_number();
  if (!number) return decode_failure(std::move(number.error()));
  switch (number->type) {
    case Number::Type::unsigned_integer:
      // Above 2^24 not every integer has a float: 16777217 becomes 16777216. The largest u64 is
      // still far inside the range of a float.
      return static_cast<float>(number->unsigned_value);
    case Number::Type::negative_integer:
      return static_cast<float>(number->negative_value);
    case Number::Type::floating:
      // Narrowing the double here instead could round twice and miss the nearest float.
      return number->single_value;
  }
  return 0.0f;
}

Decoded<std::vector<std::string>> deserialize_text_list(Source& source) {
  // One element that is not a string, null included, fails the whole list.
  return read_list<std::string>(source, read_text);
}

}  // namespace murmia::json
