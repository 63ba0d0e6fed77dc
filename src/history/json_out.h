// Private to the history room: the compact JSON text of the history answers, written by hand because the key
// order and the number forms are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmia::history::detail {

// A JSON string with the escapes of RFC 8259 (short forms where JSON has one, \u00XX for other controls).
void append_json_string(std::string& out, std::string_view text);
// The shortest text that reads back to the same double, a whole number keeping ".0"; null when not finite.
void append_json_float(std::string& out, double value);
void append_json_opt_float(std::string& out, const std::optional<double>& value);
void append_json_int(std::string& out, std::int64_t value);
void append_json_opt_int(std::string& out, const std::optional<std::int64_t>& value);
void append_json_opt_string(std::string& out, const std::optional<std::string>& text);
// `"key":`
void append_json_key(std::string& out, std::string_view key);

}  // namespace murmia::history::detail
