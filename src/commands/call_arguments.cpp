/*
 * Turns a call's body into a JSON value or a byte vector, then reads single values out of it by
 * key. command_arguments runs first; a CallArguments then keeps a reference to its result, which
 * must outlive the reader. All readers except the one for the settings record go through find,
 * which settles bytes payloads, missing keys and nulls before the value's type is checked. A
 * failure comes back as std::unexpected holding the finished text, so a wrong type is an ordinary
 * result and not an exception.
 */
#include "commands/call_arguments.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/source.h"
#include "json/value_source.h"
#include "platform/outside_json.h"
#include "platform/text.h"

namespace murmia::commands {
namespace {

// The parsed call arguments' type; murmia::json is the room that reads them.
using Json = nlohmann::json;

// How the JSON reader names a value it did not expect.
std::string describe(const Json& value) {
  // The parser stores a whole number without a minus sign as unsigned and a negative one as a
  // signed integer, so both cases are needed to print the number as sent: 7 takes the unsigned
  // branch, -7 the signed one.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      // dump keeps the JSON spelling of the number, so 2.0 is shown as 2.0 and still looks like a
      // float in the text.
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return murmia::json::describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// A text from the arguments in double quotes, cut when it is long.
std::string quoted_string(std::string_view text) {
  // dump adds the quotes and escapes inner quotes and control characters. It throws on broken
  // UTF-8, so the prefix must not end in the middle of a character.
  std::string out = Json(std::string(platform::utf8_prefix(text, platform::echo_limit))).dump();
  // The marker stands after the closing quote and is given the byte length of the whole text, not
  // of the part that is shown.
  if (text.size() > platform::echo_limit) out += platform::cut_marker(text.size());
  return out;
}

// For the JSON value true where a text is wanted this gives "invalid type: boolean `true`,
// expected a string".
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace

settings::CommandArguments command_arguments(std::string_view body, bool is_bytes) {
  // A bytes body stays a byte vector even when it is empty, so find can tell it from a call
  // without arguments.
  if (is_bytes) return std::vector<std::uint8_t>(body.begin(), body.end());
  if (body.empty()) return Json();
  auto parsed = platform::parse_outside_json(body);
  if (parsed.is_discarded()) return Json();
  return parsed;
}

namespace {

// The value under `key`: the rejection for a bytes payload or (when required) a missing key; none when absent.
struct Lookup {
  // Points into the arguments passed to find and is valid only as long as they are. Null without a
  // rejection means absent, which find answers only when the key is not required.
  const Json* value = nullptr;
  std::optional<ArgumentRejection> rejection;
};

// Key and command change places here: the parameters start with the command, the text starts with
// the key.
ArgumentRejection reject(std::string_view command, std::string_view key, std::string_view reason) {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

Lookup find(std::string_view command, const settings::CommandArguments& arguments, std::string_view key,
            bool required) {
  // This test comes before `required` is looked at, so an optional key is refused as well. It also
  // guards the std::get below, which would throw on the byte alternative.
  if (std::holds_alternative<std::vector<std::uint8_t>>(arguments)) {
    return {nullptr, reject(command, key,
                            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        command, key))};
  }
  const Json& object = std::get<Json>(arguments);
  // A null, an array or a bare value has no keys, so it skips the lookup and counts as a missing
  // key.
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end()) {
      // An explicit null equals an absent key for optional readers. For a required key the null is
      // handed back, and the type check then reports "invalid type: null" instead of a missing
      // key.
      if (it->is_null() && !required) return {};
      return {&*it, std::nullopt};
    }
  }
  if (!required) return {};
  return {nullptr, reject(command, key, fmt::format("command {} missing required key {}", command, key))};
}

}  // namespace

ArgumentResult<std::string> CallArguments::text(std::string_view key) const {
  auto found = find(command_, arguments_, key, true);
  if (found.rejection) return std::unexpected(*found.rejection);
  // With required set, a lookup without a rejection has a value, so the pointer is used here
  // without a null test.
  if (!found.value->is_string()) return std::unexpected(reject(command_, key, invalid_type(*found.value, "a string")));
  return found.value->get<std::string>();
}

ArgumentResult<std::optional<std::string>> CallArguments::optional_text(std::string_view key) const {
  auto found = find(command_, arguments_, key, false);
  if (found.rejection) return std::unexpected(*found.rejection);
  if (!found.value) return std::optional<std::string>();
  if (!found.value->is_string()) return std::unexpected(reject(command_, key, invalid_type(*found.value, "a string")));
  return std::optional<std::string>(found.value->get<std::string>());
}

ArgumentResult<bool> CallArguments::boolean(std::string_view key) const {
  auto found = find(command_, arguments_, key, true);
  if (found.rejection) return std::unexpected(*found.rejection);
  if (!found.value->is_boolean())
    return std::unexpected(reject(command_, key, invalid_type(*found.value, "a boolean")));
  return found.value->get<bool>();
}

ArgumentResult<double> CallArguments::float64(std::string_view key) const {
  auto found = find(command_, arguments_, key, true);
  if (found.rejection) return std::unexpected(*found.rejection);
  // Whole numbers pass too: 3 is read as 3.0. Integers beyond 2^53 may be rounded by the
  // conversion.
  if (!found.value->is_number()) return std::unexpected(reject(command_, key, invalid_type(*found.value, "f64")));
  return found.value->get<double>();
}

namespace {

ArgumentResult<std::uint64_t> read_u64(std::string_view command, std::string_view key, const Json& value) {
  // Relies on the parser marking non-negative whole numbers as unsigned. So 5 returns here, -1
  // becomes "invalid value: integer `-1`, expected u64", and 2.5 falls to the last line as an
  // invalid type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return std::unexpected(
        reject(command, key, fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>())));
  }
  return std::unexpected(reject(command, key, invalid_type(value, "u64")));
}

}  // namespace

ArgumentResult<std::uint64_t> CallArguments::unsigned_integer(std::string_view key) const {
  auto found = find(command_, arguments_, key, true);
  if (found.rejection) return std::unexpected(*found.rejection);
  return read_u64(command_, key, *found.value);
}

ArgumentResult<std::optional<std::uint64_t>> CallArguments::optional_unsigned_integer(std::string_view key) const {
  auto found = find(command_, arguments_, key, false);
  if (found.rejection) return std::unexpected(*found.rejection);
  if (!found.value) return std::optional<std::uint64_t>();
  auto value = read_u64(command_, key, *found.value);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>(*value);
}

ArgumentResult<std::optional<std::int64_t>> CallArguments::optional_signed_integer(std::string_view key) const {
  auto found = find(command_, arguments_, key, false);
  if (found.rejection) return std::unexpected(*found.rejection);
  if (!found.value) return std::optional<std::int64_t>();
  const Json& value = *found.value;
  // is_number_integer is also true for unsigned values, hence the second test; only negative
  // numbers from the parser take this branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return std::optional<std::int64_t>(value.get<std::int64_t>());
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // The comparison is made in unsigned form before the cast, so no value can wrap to a negative
    // one: 9223372036854775807 is accepted, 9223372036854775808 is refused.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    return std::unexpected(reject(command_, key, fmt::format("invalid value: integer `{}`, expected i64", u)));
  }
  return std::unexpected(reject(command_, key, invalid_type(value, "i64")));
}

ArgumentResult<std::optional<settings::TranscriptionProvider>> CallArguments::optional_provider(
    std::string_view key) const {
  auto found = find(command_, arguments_, key, false);
  if (found.rejection) return std::unexpected(*found.rejection);
  if (!found.value) return std::optional<settings::TranscriptionProvider>();
  if (!found.value->is_string()) {
    return std::unexpected(reject(command_, key, invalid_type(*found.value, "a transcription provider")));
  }
  const auto name = found.value->get<std::string>();
  // Names match exactly, case included: "OpenAI" is answered with unknown variant "OpenAI".
  if (name == "openrouter") return std::optional(settings::TranscriptionProvider::openrouter);
  if (name == "openai") return std::optional(settings::TranscriptionProvider::openai);
  return std::unexpected(
      reject(command_, key, fmt::format("unknown variant {}, expected `openrouter` or `openai`", quoted_string(name))));
}

ArgumentResult<settings::AppSettings> CallArguments::app_settings(std::string_view key) const {
  // Skips find and reject: the settings decoder gets the raw arguments with command and key, and
  // its message is passed on without another prefix.
  auto record = settings::decode_settings_argument(command_, key, arguments_);
  if (!record) return std::unexpected(ArgumentRejection{std::move(record.error().message)});
  return std::move(*record);
}

ArgumentResult<history::RetentionPreview> CallArguments::retention_preview(std::string_view key) const {
  auto found = find(command_, arguments_, key, true);
  if (found.rejection) return std::unexpected(*found.rejection);
  auto preview = murmia::json::decode_value_arg(
      *found.value, [](murmia::json::Source& source) { return history::read_retention_preview(source); });
  // The decoder reports only the reason, so the key and command are put in front of it here.
  if (!preview) return std::unexpected(reject(command_, key, preview.error().message));
  return std::move(*preview);
}

}  // namespace murmia::commands
