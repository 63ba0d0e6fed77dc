// Private to the history room: the members of the history answers, over the shared JSON writer. Absent values
// are null, and amounts of money take the short-exponent double form the front end has always received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_writer.h"

namespace murmia::history::detail {

void integer_member(json::JsonWriter& writer, std::string_view key, std::int64_t value);
void integer_member(json::JsonWriter& writer, std::string_view key, const std::optional<std::int64_t>& value);
void text_member(json::JsonWriter& writer, std::string_view key, const std::optional<std::string>& text);
void cost_member(json::JsonWriter& writer, std::string_view key, double value);
void cost_member(json::JsonWriter& writer, std::string_view key, const std::optional<double>& value);

}  // namespace murmia::history::detail
