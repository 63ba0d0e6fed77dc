/*
 * Writes one key and its value per call into the JSON object the caller has open; an absent
 * optional still writes its key, so readers find the same members either way.
 */
#include "history/json_out.h"

namespace murmia::history::detail {

void integer_member(json::JsonWriter& writer, std::string_view key, std::int64_t value) {
  writer.key(key);
  writer.i64(value);
}

void integer_member(json::JsonWriter& writer, std::string_view key, const std::optional<std::int64_t>& value) {
  writer.key(key);
  if (value) {
    writer.i64(*value);
  } else {
    writer.null();
  }
}

void text_member(json::JsonWriter& writer, std::string_view key, const std::optional<std::string>& text) {
  writer.key(key);
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

void cost_member(json::JsonWriter& writer, std::string_view key, double value) {
  writer.key(key);
  writer.f64_short_exponent(value);
}

// A cost of 0 is written as a number; only an empty optional gives null, which keeps free and
// unknown apart.
void cost_member(json::JsonWriter& writer, std::string_view key, const std::optional<double>& value) {
  writer.key(key);
  if (value) {
    writer.f64_short_exponent(*value);
  } else {
    writer.null();
  }
}

}  // namespace murmia::history::detail
