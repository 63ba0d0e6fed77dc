#include "history/json_out.h"

#include <cmath>

#include <fmt/format.h>

#include "json/json_writer.h"

namespace murmia::history::detail {

void append_json_string(std::string& out, std::string_view text) { json::append_json_string(out, text); }

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::string text = fmt::format("{}", value);
  const auto e = text.find('e');
  if (e != std::string::npos) {
    // "1e+21" -> "1e21", "1e-07" -> "1e-7"
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "e" + (negative ? "-" : "") + exponent;
  } else if (text.find('.') == std::string::npos) {
    text += ".0";
  }
  out += text;
}

void append_json_opt_float(std::string& out, const std::optional<double>& value) {
  if (value) {
    append_json_float(out, *value);
  } else {
    out += "null";
  }
}

void append_json_int(std::string& out, std::int64_t value) { out += fmt::format("{}", value); }

void append_json_opt_int(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    append_json_int(out, *value);
  } else {
    out += "null";
  }
}

void append_json_opt_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out.push_back(':');
}

}  // namespace murmia::history::detail
