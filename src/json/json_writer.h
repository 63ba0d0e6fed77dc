// The program's own JSON writer. Settings, journal lines and command answers have a fixed member order and fixed
// number texts, so they are written here and never through nlohmann's dump().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace murmia::json {

// Quotes and escapes `text`: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case hex); DEL,
// non-ASCII bytes and '/' go out unchanged.
void append_json_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same single-precision value: plain notation with at least one digit
// after the point while the first digit's power of ten is -6..12 ("80.0", "0.000001"), otherwise "1e+13",
// "1.5e-7". A value that is not finite gives "null".
void append_f32_text(std::string& out, float value);
// The same rules for a double, plain for powers of ten -5..15 (the form of printed value trees).
void append_f64_text(std::string& out, double value);
std::string f64_text(double value);
// The history answers' form of a double: plain for powers of ten -4..15, otherwise an exponent without '+' or
// leading zeros ("1e-5", "1.5e21"); "null" when not finite.
void append_f64_short_exponent_text(std::string& out, double value);

class JsonWriter {
 public:
  enum class Layout { compact, indented };  // indented: two blanks per level, no final line break

  explicit JsonWriter(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key; the value call that follows completes the member.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f32(float value);
  void f64(double value);
  void f64_short_exponent(double value);
  // Text that is already JSON, written as one value.
  void raw(std::string_view json_text);

  // Shorthands for one member.
  void member(std::string_view name, std::string_view text) { key(name), string(text); }
  void member(std::string_view name, const char* text) { key(name), string(text); }
  void member(std::string_view name, bool value) { key(name), boolean(value); }
  void member_u64(std::string_view name, std::uint64_t value) { key(name), u64(value); }
  void member_f32(std::string_view name, float value) { key(name), f32(value); }

 private:
  struct Level {
    bool is_object;
    std::size_t count;
  };
  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket);
  void new_line(std::size_t depth);

  std::string& out_;
  Layout layout_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Prints a value tree: members in the tree's (byte) order, numbers by their kind, doubles by append_f64_text.
void write_value(JsonWriter& writer, const nlohmann::json& value);

}  // namespace murmia::json
