/*
 * Builds the wording that reading errors share: lists of accepted names, and descriptions of the
 * number, text or name found in the input. Texts and names are cut at one common limit before they
 * are quoted.
 */
#include "json/source.h"

#include <fmt/format.h>

#include "json/json_writer.h"
#include "platform/text.h"

namespace murmia::json {

double Number::as_double() const {
  switch (type) {
    case Type::unsigned_integer:
      // Integers beyond 53 bits may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(unsigned_value);
    case Type::negative_integer:
      return static_cast<double>(negative_value);
    case Type::floating:
      return floating_value;
  }
  return 0.0;
}

std::string name_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.type) {
    case Number::Type::unsigned_integer:
      return fmt::format("integer `{}`", number.unsigned_value);
    case Number::Type::negative_integer:
      return fmt::format("integer `{}`", number.negative_value);
    case Number::Type::floating:
      // The writer's form keeps the ".0" of a whole number, so the message shows why 9.0 was not
      // taken as an integer.
      return fmt::format("floating point `{}`", f64_text(number.floating_value));
  }
  return {};
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  // Cutting comes before escaping, so an escape sequence is never split. The marker gets the uncut
  // size and stands outside the quotes.
  append_json_string(out, platform::utf8_prefix(text, platform::echo_limit));
  if (text.size() > platform::echo_limit) out += platform::cut_marker(text.size());
  return out;
}

std::string quoted_name(std::string_view name) {
  std::string out = fmt::format("`{}`", platform::utf8_prefix(name, platform::echo_limit));
  if (name.size() > platform::echo_limit) out += platform::cut_marker(name.size());
  return out;
}

}  // namespace murmia::json
