/*
 * Turns values into JSON text by appending to a string the caller owns. Each value call first
 * settles what must stand before it, a comma, a line break or nothing after a key, so callers
 * state only structure and values. A stack of open levels with their entry counts drives commas
 * and indentation. Floating-point numbers share one path that picks plain or exponent notation
 * from the decimal exponent, and value trees are printed through the same writer calls. A key
 * needs an open level, and an end call needs its begin.
 */
#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace murmia::json {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

// Lays out the shortest round-trip digits that to_chars gives in scientific form ("d.ddde±xx").
template <class Float>
void append_float(std::string& out, Float value, int plain_min_exp, int plain_max_exp, bool plus_in_exponent) {
  // JSON has no spelling for NaN or infinity. Leaving here also keeps their texts from the steps
  // below, which rely on an 'e' being present.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  // atoi takes the sign and the zero padding, so "-07" gives -7. The copy supplies the terminating
  // null that to_chars does not write.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (negative) out.push_back('-');
  if (exponent >= plain_min_exp && exponent <= plain_max_exp) {
    if (exponent >= 0) {
      // 1234.5 arrives as digits 12345 with exponent 3, so four digits go before the point. 80
      // arrives as digit 8 with exponent 1 and is padded with one zero before ".0".
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole);
      }
    } else {
      out += "0.";
      // 0.00015 arrives as digits 15 with exponent -4: three zeros follow the point, then the
      // digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_in_exponent) {
    out.push_back('+');
  }
  // The sign is already out, so only the magnitude is printed, and without the zero padding of
  // to_chars.
  out += std::to_string(std::abs(exponent));
}

}  // namespace

void append_f32_text(std::string& out, float value) { append_float(out, value, -6, 12, true); }
void append_f64_text(std::string& out, double value) { append_float(out, value, -5, 15, true); }
void append_f64_short_exponent_text(std::string& out, double value) { append_float(out, value, -4, 15, false); }

std::string f64_text(double value) {
  std::string out;
  append_f64_text(out, value);
  return out;
}

void JsonWriter::new_line(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// After a key the separator is already written and the member counted, so only the flag is
// cleared; going on would put a comma between key and value. A value outside any level takes no
// separator.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.count > 0) out_.push_back(',');
  if (layout_ == Layout::indented) new_line(levels_.size());
  ++level.count;
}

void JsonWriter::key(std::string_view name) {
  Level& level = levels_.back();
  if (level.count > 0) out_.push_back(',');
  if (layout_ == Layout::indented) new_line(levels_.size());
  ++level.count;
  append_json_string(out_, name);
  out_ += layout_ == Layout::indented ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::open(char bracket, bool is_object) {
  before_value();
  out_.push_back(bracket);
  // The new level starts only after before_value has counted the container as one entry of its
  // parent.
  levels_.push_back(Level{is_object, 0});
}

void JsonWriter::close(char bracket) {
  const Level level = levels_.back();
  // Popped before the line break, so the closing bracket is indented like the line that opened the
  // container. An empty container stays on one line as {} or [], even when indented.
  levels_.pop_back();
  if (level.count > 0 && layout_ == Layout::indented) new_line(levels_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{', true); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('[', false); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::f32(float value) {
  before_value();
  append_f32_text(out_, value);
}

void JsonWriter::f64(double value) {
  before_value();
  append_f64_text(out_, value);
}

void JsonWriter::f64_short_exponent(double value) {
  before_value();
  append_f64_short_exponent_text(out_, value);
}

// The text goes out verbatim, neither checked nor indented anew, so the caller must pass exactly
// one complete JSON value.
void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

// Recurses once per nesting level, so the depth of the tree sets the stack use.
void write_value(JsonWriter& writer, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      writer.null();
      break;
    case Type::boolean:
      writer.boolean(value.get<bool>());
      break;
    case Type::number_unsigned:
      writer.u64(value.get<std::uint64_t>());
      break;
    case Type::number_integer:
      writer.i64(value.get<std::int64_t>());
      break;
    case Type::number_float:
      writer.f64(value.get<double>());
      break;
    case Type::string:
      writer.string(value.get_ref<const std::string&>());
      break;
    case Type::array:
      writer.begin_array();
      for (const auto& element : value) write_value(writer, element);
      writer.end_array();
      break;
    case Type::object:
      writer.begin_object();
      for (const auto& [name, member] : value.items()) {
        writer.key(name);
        write_value(writer, member);
      }
      writer.end_object();
      break;
    // Binary data has no JSON form; writing null still completes the member when a key has just
    // been written.
    case Type::binary:
      writer.null();
      break;
  }
}

}  // namespace murmia::json
