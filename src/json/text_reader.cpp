/*
 * Answers a record reader's requests by walking one cursor, pos_, over the text, building a tree
 * just when take_value() asks for one. Value reads pass through at_value(), which eats the colon
 * that next_key() left pending and stops on the value's first byte. begin_object() and
 * begin_array() push a frame and use up one level of depth; next_key() and next_element() check
 * the commas and undo both at the closing bracket. The caller must read or skip the whole value
 * after a key or element before asking for the next. Errors take their position from pos_, so
 * where the cursor stands when one is raised matters.
 */
#include "json/text_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record_reader.h"
#include "platform/text.h"

namespace murmia::json {

namespace {

constexpr std::string_view control_message = "control character (\\u0000-\\u001F) found while parsing a string";

// Compares plain ASCII ranges, so the locale has no say and a negative char is simply not a digit.
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Gives -1 for a byte that is no hex digit, so the sign must be tested before the result is used.
// 'b' and 'B' both give 11.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The power of ten of the first significant digit of a number literal, for telling an overflow from an underflow:
// 1 for "12", 0 for "4e0", -1 for "0.4", 399 for "0.4e400". Zero for a literal whose digits are all zero.
std::int64_t decimal_exponent(std::string_view literal) {
  // The sign would otherwise count as a digit place in the integer scan below.
  if (literal.starts_with('-')) literal.remove_prefix(1);
  std::int64_t exponent = 0;
  // The exponent is read first and then cut off, so the digit scans below see the mantissa alone.
  // "12e3" gives exponent 3 and mantissa "12", whose first digit stands at 1, for a result of 4.
  if (const std::size_t e = literal.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    const bool minus = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    // Capped far beyond any digit count a text can hold, so the sum below cannot overflow.
    constexpr std::int64_t cap = std::int64_t{1} << 50;
    // Clamping after each digit keeps the product at no more than ten times the cap, which fits in
    // 64 bits however long the exponent is.
    for (char ch : digits) exponent = std::min(exponent * 10 + (ch - '0'), cap);
    if (minus) exponent = -exponent;
    literal = literal.substr(0, e);
  }
  // Without a point find() returns npos, and the minimum turns that into the full length, so the
  // integer part is the whole mantissa.
  const std::size_t point = std::min(literal.find('.'), literal.size());
  const std::string_view integer = literal.substr(0, point);
  for (std::size_t i = 0; i < integer.size(); ++i) {
    if (integer[i] != '0') return static_cast<std::int64_t>(integer.size() - 1 - i) + exponent;
  }
  const std::string_view fraction = point < literal.size() ? literal.substr(point + 1) : std::string_view();
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    // The first place behind the point counts as -1. In "0.004e2" the 4 is at i = 2, so the result
    // is -3 + 2 = -1, the same as for 0.4.
    if (fraction[i] != '0') return -static_cast<std::int64_t>(i + 1) + exponent;
  }
  return 0;
}

// A tree keeps a floating number as a double, and a float member read from the tree rounds once more. Where that
// double lands exactly halfway between two floats but the written number does not, the double moves one step
// toward the written number's float, so the member gets from the tree the float it gets from the text.
double tree_double(const Number& number) {
  const double value = number.floating_value;
  // Usually narrowing the double gives the float read from the text and nothing changes. For
  // 1.00000005960464477540 the double is exactly 1 + 2^-24, halfway between two floats, and
  // ties-to-even would give 1, while the text lies just above the tie and reads as 1 + 2^-23. One
  // step upward takes the double off the tie and settles the rounding.
  if (narrow_to_f32(value) == number.single_value) return value;
  return std::nextafter(value, static_cast<double>(number.single_value));
}

}  // namespace

// The reader keeps a view, not a copy, so the text must outlive it. The depth is stored as what is
// left and counts down as containers open.
TextReader::TextReader(std::string_view text, std::uint32_t max_depth) : text_(text), remaining_depth_(max_depth) {}

DecodeError TextReader::error_at(std::string message, std::size_t offset) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(offset, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return DecodeError{fmt::format("{} at line {} column {}", message, line, offset - line_start)};
}

DecodeError TextReader::error_at_next(std::string message) const {
  // The byte about to be read has the column one past the bytes read; at the end there is none.
  return error_at(std::move(message), at_end() ? pos_ : pos_ + 1);
}

// The column is that of the last byte consumed, so a value must be read before it is complained
// about. After reading "x" with its quotes at the start of the text, the column is 3.
DecodeError TextReader::error(std::string message) { return error_at(std::move(message), pos_); }

// Stops at a byte other than the four JSON allows as whitespace. A byte-order mark therefore stays
// in place and fails as "expected value" in peek().
void TextReader::skip_whitespace() {
  while (!at_end()) {
    const char ch = current();
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return;
    ++pos_;
  }
}

// On success the cursor is on a readable byte, so callers may use current() without an end check.
// Calling it twice does no harm, since the colon flag is cleared once the colon is consumed;
// peek() followed by a take call relies on that.
Decoded<void> TextReader::at_value() {
  // Because the colon waits until here, an error() raised straight after next_key() still points
  // at the end of the key.
  if (pending_colon_) {
    skip_whitespace();
    if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
    if (current() != ':') return decode_failure(error_at_next("expected `:`"));
    ++pos_;
    pending_colon_ = false;
  }
  skip_whitespace();
  if (at_end()) return decode_failure(error_at_next("EOF while parsing a value"));
  return {};
}

// Tests for zero before subtracting, as the unsigned counter would wrap. Callers run it before
// consuming the bracket, so the error names the bracket that goes too deep: with a limit of 1,
// "[[1]]" fails at column 2. A container that closes must give its level back through leave().
Decoded<void> TextReader::enter() {
  if (remaining_depth_ == 0) return decode_failure(error_at_next("recursion limit exceeded"));
  --remaining_depth_;
  return {};
}

// Judges by the first byte and leaves the value unread, though a pending colon and whitespace are
// consumed. "nul" is still Kind::null here and fails later in take_null().
Decoded<Kind> TextReader::peek() {
  if (auto ok = at_value(); !ok) return decode_failure(std::move(ok.error()));
  switch (current()) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      if (current() == '-' || is_digit(current())) return Kind::number;
      return decode_failure(error_at_next("expected value"));
  }
}

Decoded<void> TextReader::parse_hex_escape(std::uint32_t& unit) {
  // pos_ does not exceed the text size here, so the subtraction cannot wrap.
  if (text_.size() - pos_ < 4) {
    // Moving to the end makes the error report where the text ran out, not where the escape began.
    pos_ = text_.size();
    return decode_failure(error_at_next("EOF while parsing a string"));
  }
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(current());
    if (digit < 0) return decode_failure(error_at_next("invalid escape"));
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return {};
}

// Expects the cursor on the opening quote and leaves it behind the closing one. Decoded bytes are
// appended to `out`, which is not cleared first and holds a partial string after a failure.
Decoded<void> TextReader::parse_string(std::string& out) {
  ++pos_;  // the opening quote
  while (true) {
    if (at_end()) return decode_failure(error_at_next("EOF while parsing a string"));
    const char ch = current();
    // Where char is signed, bytes from 0x80 up are negative and would pass the control character
    // test below without this cast.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"') {
      ++pos_;
      return {};
    }
    if (byte < 0x20) return decode_failure(error_at_next(std::string(control_message)));
    if (byte >= 0x80) {
      // Copies a multi-byte character whole, so the loop does not look at its continuation bytes
      // one by one. A length of zero means malformed UTF-8.
      const std::size_t length = platform::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return decode_failure(error_at_next("invalid unicode code point"));
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    if (ch != '\\') {
      out.push_back(ch);
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return decode_failure(error_at_next("EOF while parsing a string"));
    const char escape = current();
    ++pos_;
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t first = 0;
        if (auto ok = parse_hex_escape(first); !ok) return ok;
        // A trailing surrogate may only follow a leading one: alone it stands for no character at all.
        if (first >= 0xDC00 && first <= 0xDFFF) return decode_failure(error("invalid unicode code point"));
        if (first >= 0xD800 && first <= 0xDBFF) {
          // A leading surrogate needs a second \u escape right behind it; anything else leaves it alone.
          if (at_end() || (current() == '\\' && pos_ + 1 == text_.size())) {
            // The text ended where the second escape had to stand, so this is reported as an end
            // of input and not as a lone surrogate.
            pos_ = text_.size();
            return decode_failure(error_at_next("EOF while parsing a string"));
          }
          // The test above has ruled out a backslash as the last byte, and the `||` reads the next
          // byte only after a backslash, so pos_ + 1 stays inside the text.
          if (current() != '\\' || text_[pos_ + 1] != 'u') {
            return decode_failure(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          std::uint32_t second = 0;
          if (auto ok = parse_hex_escape(second); !ok) return ok;
          // A second escape that is no trailing surrogate cannot complete the pair, even if it
          // would be a valid character alone.
          if (second < 0xDC00 || second > 0xDFFF) {
            return decode_failure(error("lone leading surrogate in hex escape"));
          }
          platform::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        } else {
          platform::append_utf8(out, first);
        }
        break;
      }
      default:
        // Steps back onto the letter behind the backslash, so the error column names that letter.
        --pos_;
        return decode_failure(error_at_next("invalid escape"));
    }
  }
}

// Checks the JSON grammar by hand before converting, because from_chars also accepts forms JSON
// forbids, such as "01" and "1.". The result is an unsigned integer, a negative integer or a
// floating number, and a floating one carries a double and a float, each rounded from the text.
Decoded<Number> TextReader::parse_number() {
  const std::size_t start = pos_;
  const bool negative = current() == '-';
  if (negative) ++pos_;
  if (at_end()) return decode_failure(error_at_next("EOF while parsing a value"));
  if (current() == '0') {
    ++pos_;
    // A leading zero must stand alone: "01" fails at the 1.
    if (!at_end() && is_digit(current())) return decode_failure(error_at_next("invalid number"));
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) ++pos_;
  } else {
    return decode_failure(error_at_next("invalid number"));
  }
  bool is_float = false;
  if (!at_end() && current() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return decode_failure(error_at_next("EOF while parsing a value"));
    // JSON wants at least one digit behind the point, and the exponent below follows the same
    // rule.
    if (!is_digit(current())) return decode_failure(error_at_next("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    if (at_end()) return decode_failure(error_at_next("EOF while parsing a value"));
    if (!is_digit(current())) return decode_failure(error_at_next("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  Number number;
  if (!is_float) {
    // "-0" has neither fraction nor exponent: it is the integer 0.
    if (!negative || literal == "-0") {
      std::uint64_t value = 0;
      // from_chars refuses a minus sign for an unsigned type, so the sign of "-0" is stepped over.
      const auto r = std::from_chars(literal.data() + (negative ? 1 : 0), literal.data() + literal.size(), value);
      // An integer that does not fit is no error; it falls through to the floating conversion.
      // 18446744073709551616, one above the largest unsigned value, becomes a double.
      if (r.ec == std::errc{}) {
        number.type = Number::Type::unsigned_integer;
        number.unsigned_value = value;
        return number;
      }
    } else {
      std::int64_t value = 0;
      // Here the minus sign stays in the range, so the lowest 64-bit value parses without a
      // separate negation that would overflow.
      const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      if (r.ec == std::errc{}) {
        number.type = Number::Type::negative_integer;
        number.negative_value = value;
        return number;
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits are floating numbers. from_chars keeps the locale out. An
  // out-of-range result is an overflow or an underflow by where the first significant digit stands.
  const char* first = literal.data() + (negative ? 1 : 0);
  const char* last = literal.data() + literal.size();
  // from_chars reports the same error for too large and too small and leaves the value untouched,
  // so the direction has to come from the digits. "1e400" gives 400 and is refused; "1e-400" gives
  // -400 and reads as zero.
  const bool overflows = decimal_exponent(literal) > 0;
  double value = 0.0;
  if (std::from_chars(first, last, value).ec == std::errc::result_out_of_range) {
    if (overflows) return decode_failure(error("number out of range"));
    value = 0.0;  // too small for a double: it reads as zero, as a correctly rounded parse gives
  }
  // Straight from the text, not through the double: rounding twice can miss the nearest float near a tie.
  float single = 0.0f;
  if (std::from_chars(first, last, single).ec == std::errc::result_out_of_range) {
    // Exceeding the float range alone is not an error: "1e39" keeps its double and gets an
    // infinite float, leaving the decision to whoever uses single_value.
    single = overflows ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  number.type = Number::Type::floating;
  // The sign was left out of both conversions and is put back here, which also makes "-0.0" a
  // negative zero.
  number.floating_value = negative ? -value : value;
  number.single_value = negative ? -single : single;
  return number;
}

// Stops on the first byte that differs, so "nul]" fails at the bracket. What follows the word is
// not checked: in "nullx" the x is left for the next step to refuse.
Decoded<void> TextReader::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return decode_failure(error_at_next("EOF while parsing a value"));
    if (current() != expected) return decode_failure(error_at_next("expected ident"));
    ++pos_;
  }
  return {};
}

Decoded<std::string> TextReader::take_string() {
  if (auto ok = at_value(); !ok) return decode_failure(std::move(ok.error()));
  // invalid_type() reads the offending value itself to describe it, so the cursor must still be at
  // its start here.
  if (current() != '"') return decode_failure(invalid_type("a string"));
  std::string out;
  if (auto ok = parse_string(out); !ok) return decode_failure(std::move(ok.error()));
  return out;
}

// The first byte picks the word to match, so "tru" gives a syntax error from parse_literal() and
// not a type error.
Decoded<bool> TextReader::take_bool() {
  if (auto ok = at_value(); !ok) return decode_failure(std::move(ok.error()));
  if (current() == 't') {
    if (auto ok = parse_literal("true"); !ok) return decode_failure(std::move(ok.error()));
    return true;
  }
  if (current() == 'f') {
    if (auto ok = parse_literal("false"); !ok) return decode_failure(std::move(ok.error()));
    return false;
  }
  return decode_failure(invalid_type("a boolean"));
}

// Another kind of value fails with "expected ident" at its first byte, not with a type message.
// Callers that want the latter look at peek() first.
Decoded<void> TextReader::take_null() {
  if (auto ok = at_value(); !ok) return ok;
  return parse_literal("null");
}

// As with take_null(), there is no type message: a string here fails as "invalid number" at its
// opening quote.
Decoded<Number> TextReader::take_number() {
  if (auto ok = at_value(); !ok) return decode_failure(std::move(ok.error()));
  return parse_number();
}

// Steps over the current byte without checking that it is '{', so the caller must have seen
// Kind::object from peek(). The depth is taken before the frame is pushed, so a refusal leaves
// both unchanged.
Decoded<void> TextReader::begin_object() {
  if (auto ok = at_value(); !ok) return ok;
  if (auto ok = enter(); !ok) return ok;
  ++pos_;
  frames_.push_back(Frame{true, true});
  return {};
}

// Needs an object frame on top of the stack. An empty optional means the closing brace was
// consumed and the frame and its depth level are gone, so it must not be called again for that
// object.
Decoded<std::optional<std::string>> TextReader::next_key() {
  Frame& frame = frames_.back();
  skip_whitespace();
  if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
  if (current() == '}') {
    ++pos_;
    frames_.pop_back();
    leave();
    return std::optional<std::string>();
  }
  // A comma is due before every member but the first. In "{,": the comma is met while `first` is
  // still set, so it fails as a key that is not a string.
  if (!frame.first) {
    if (current() != ',') return decode_failure(error_at_next("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
    if (current() == '}') return decode_failure(error_at_next("trailing comma"));
  }
  frame.first = false;
  if (current() != '"') return decode_failure(error_at_next("key must be a string"));
  std::string key;
  if (auto ok = parse_string(key); !ok) return decode_failure(std::move(ok.error()));
  // If the caller neither reads nor skips the value, the colon stays in the text and the next call
  // fails with "expected `,` or `}`".
  pending_colon_ = true;
  return std::optional<std::string>(std::move(key));
}

// Carries the same precondition as begin_object(), with Kind::array.
Decoded<void> TextReader::begin_array() {
  if (auto ok = at_value(); !ok) return ok;
  if (auto ok = enter(); !ok) return ok;
  ++pos_;
  frames_.push_back(Frame{false, true});
  return {};
}

// True means an element is due, not that a valid one is there: "[,1]" returns true at the comma
// and the read that follows refuses it. False means the bracket is consumed and the frame is gone.
Decoded<bool> TextReader::next_element() {
  Frame& frame = frames_.back();
  skip_whitespace();
  if (at_end()) return decode_failure(error_at_next("EOF while parsing a list"));
  if (current() == ']') {
    ++pos_;
    frames_.pop_back();
    leave();
    return false;
  }
  if (!frame.first) {
    if (current() != ',') return decode_failure(error_at_next("expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return decode_failure(error_at_next("EOF while parsing a value"));
    if (current() == ']') return decode_failure(error_at_next("trailing comma"));
  }
  frame.first = false;
  return true;
}

// Closes an array whose reader wants a fixed number of elements; it is called after the last of
// them in place of next_element(). If two are read from "[1,2,3]", the comma is consumed and the
// error stands at the 3, column 6.
Decoded<void> TextReader::end_record_array() {
  skip_whitespace();
  if (at_end()) return decode_failure(error_at_next("EOF while parsing a list"));
  if (current() == ']') {
    ++pos_;
    frames_.pop_back();
    leave();
    return {};
  }
  // The comma is consumed to tell a trailing comma from a surplus element. Both are failures, with
  // different messages.
  if (current() == ',') {
    ++pos_;
    skip_whitespace();
    if (!at_end() && current() == ']') return decode_failure(error_at_next("trailing comma"));
  }
  return decode_failure(error_at_next("trailing characters"));
}

// Accepts a bare name or an object with one member whose value is null, and returns the name's
// index in `names`. With names "a" and "b", both "b" and {"b": null} give 1.
Decoded<std::size_t> TextReader::take_variant(std::span<const std::string_view> names) {
  if (auto ok = at_value(); !ok) return decode_failure(std::move(ok.error()));
  const auto match = [&](const std::string& name) -> Decoded<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return decode_failure(error(fmt::format("unknown variant {}, expected {}", quoted_name(name), name_list(names))));
  };
  if (current() == '"') {
    std::string name;
    if (auto ok = parse_string(name); !ok) return decode_failure(std::move(ok.error()));
    return match(name);
  }
  if (current() != '{') return decode_failure(error_at_next("expected value"));
  // The object form uses one depth level but pushes no frame, since its single member and closing
  // brace are handled here. leave() below restores the level on success.
  if (auto ok = enter(); !ok) return decode_failure(std::move(ok.error()));
  ++pos_;
  skip_whitespace();
  if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
  if (current() == '}') return decode_failure(error_at_next("expected value"));
  if (current() != '"') return decode_failure(error_at_next("key must be a string"));
  std::string name;
  if (auto ok = parse_string(name); !ok) return decode_failure(std::move(ok.error()));
  // Matching before the colon is read puts an unknown name's error at the end of that name.
  auto index = match(name);
  if (!index) return index;
  // Sets the flag next_key() would set, so at_value() checks the colon and skips to the content.
  pending_colon_ = true;
  if (auto ok = at_value(); !ok) return decode_failure(std::move(ok.error()));
  if (current() != 'n') return decode_failure(invalid_type("unit"));
  if (auto ok = parse_literal("null"); !ok) return decode_failure(std::move(ok.error()));
  skip_whitespace();
  if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
  // A comma ends up here too, so a second member is refused.
  if (current() != '}') return decode_failure(error_at_next("expected value"));
  ++pos_;
  leave();
  return index;
}

// Reads a scalar to its end before reporting, so the column is that of its last byte: for "ab" in
// quotes at the start of the text, column 4. A fault inside the scalar replaces the type message.
// Arrays and objects are not read, and their error names the opening bracket.
DecodeError TextReader::invalid_type(std::string_view expected) {
  if (auto ok = at_value(); !ok) return ok.error();
  std::string found;
  switch (current()) {
    case 'n':
      if (auto ok = parse_literal("null"); !ok) return ok.error();
      found = "null";
      break;
    case 't':
      if (auto ok = parse_literal("true"); !ok) return ok.error();
      found = "boolean `true`";
      break;
    case 'f':
      if (auto ok = parse_literal("false"); !ok) return ok.error();
      found = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (auto ok = parse_string(text); !ok) return ok.error();
      found = describe_string(text);
      break;
    }
    case '[':
      return error_at_next(fmt::format("invalid type: sequence, expected {}", expected));
    case '{':
      return error_at_next(fmt::format("invalid type: map, expected {}", expected));
    default: {
      if (current() != '-' && !is_digit(current())) return error_at_next("expected value");
      auto number = parse_number();
      if (!number) return number.error();
      found = describe_number(*number);
    }
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Checks a scalar as strictly as a real read, so a bad escape or a number like 1e400 fails even
// where the value is ignored. The cursor must be on a readable byte.
Decoded<void> TextReader::skip_scalar() {
  switch (current()) {
    case 'n':
      return parse_literal("null");
    case 't':
      return parse_literal("true");
    case 'f':
      return parse_literal("false");
    case '"': {
      std::string ignored;
      return parse_string(ignored);
    }
    default: {
      if (current() != '-' && !is_digit(current())) return decode_failure(error_at_next("expected value"));
      auto number = parse_number();
      if (!number) return decode_failure(std::move(number.error()));
      return {};
    }
  }
}

// Iterative on purpose: a skipped value has no depth limit, so recursion here would let deep input overflow the
// stack. `open` holds the brackets still open, one byte each.
Decoded<void> TextReader::skip() {
  if (auto ok = at_value(); !ok) return ok;
  std::string open;
  // Two states drive the loop: true when a value must start here, false when one has just ended
  // and a comma or closing bracket is due. In "[1,{}]" the '[' is pushed, 1 ends a value, the
  // comma asks for another, "{}" ends at once and ']' empties the stack.
  bool need_value = true;
  while (true) {
    if (need_value) {
      skip_whitespace();
      if (at_end()) return decode_failure(error_at_next("EOF while parsing a value"));
      const char ch = current();
      if (ch == '[') {
        ++pos_;
        skip_whitespace();
        // An empty array is closed at once, because the loop would otherwise demand a first
        // element.
        if (!at_end() && current() == ']') {
          ++pos_;
          need_value = false;
        } else {
          open.push_back('[');
        }
        continue;
      }
      if (ch == '{') {
        ++pos_;
        skip_whitespace();
        if (!at_end() && current() == '}') {
          ++pos_;
          need_value = false;
          continue;
        }
        // The first key and its colon are read here; later ones are read behind the comma below.
        // Either way the loop goes on with a value due.
        open.push_back('{');
        if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
        if (current() != '"') return decode_failure(error_at_next("key must be a string"));
        std::string ignored;
        if (auto ok = parse_string(ignored); !ok) return ok;
        skip_whitespace();
        if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
        if (current() != ':') return decode_failure(error_at_next("expected `:`"));
        ++pos_;
        continue;
      }
      if (auto ok = skip_scalar(); !ok) return ok;
      need_value = false;
      continue;
    }
    // The outermost value is complete. This comes before the end check, so a value that ends the
    // text is accepted.
    if (open.empty()) return {};
    skip_whitespace();
    const bool in_array = open.back() == '[';
    if (at_end()) {
      return decode_failure(error_at_next(in_array ? "EOF while parsing a list" : "EOF while parsing an object"));
    }
    const char ch = current();
    if (ch == (in_array ? ']' : '}')) {
      ++pos_;
      // The closed container is itself a finished value of the one around it, so need_value stays
      // false.
      open.pop_back();
      continue;
    }
    if (ch != ',') return decode_failure(error_at_next(in_array ? "expected `,` or `]`" : "expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) {
      return decode_failure(error_at_next(in_array ? "EOF while parsing a value" : "EOF while parsing an object"));
    }
    // Has to come before a new value or key is expected, or "[1,]" would fail with the less exact
    // "expected value".
    if (current() == (in_array ? ']' : '}')) return decode_failure(error_at_next("trailing comma"));
    if (!in_array) {
      if (current() != '"') return decode_failure(error_at_next("key must be a string"));
      std::string ignored;
      if (auto ok = parse_string(ignored); !ok) return ok;
      skip_whitespace();
      if (at_end()) return decode_failure(error_at_next("EOF while parsing an object"));
      if (current() != ':') return decode_failure(error_at_next("expected `:`"));
      ++pos_;
    }
    need_value = true;
  }
}

// Builds the tree by recursion, which the depth limit bounds, as nested containers open through
// begin_array() and begin_object(). The first fault drops what was built so far.
Decoded<nlohmann::json> TextReader::read_tree() {
  auto kind = peek();
  if (!kind) return decode_failure(std::move(kind.error()));
  switch (*kind) {
    case Kind::null: {
      if (auto ok = take_null(); !ok) return decode_failure(std::move(ok.error()));
      return nlohmann::json(nullptr);
    }
    case Kind::boolean: {
      auto value = take_bool();
      if (!value) return decode_failure(std::move(value.error()));
      return nlohmann::json(*value);
    }
    case Kind::string: {
      auto value = take_string();
      if (!value) return decode_failure(std::move(value.error()));
      return nlohmann::json(std::move(*value));
    }
    case Kind::number: {
      auto number = take_number();
      if (!number) return decode_failure(std::move(number.error()));
      // Integers keep their own 64-bit types in the tree, so large ones lose no digits to a
      // double.
      switch (number->type) {
        case Number::Type::unsigned_integer:
          return nlohmann::json(number->unsigned_value);
        case Number::Type::negative_integer:
          return nlohmann::json(number->negative_value);
        case Number::Type::floating:
          return nlohmann::json(tree_double(*number));
      }
      return nlohmann::json(nullptr);
    }
    case Kind::array: {
      if (auto ok = begin_array(); !ok) return decode_failure(std::move(ok.error()));
      nlohmann::json array = nlohmann::json::array();
      while (true) {
        auto more = next_element();
        if (!more) return decode_failure(std::move(more.error()));
        if (!*more) return array;
        auto element = read_tree();
        if (!element) return element;
        array.push_back(std::move(*element));
      }
    }
    case Kind::object: {
      if (auto ok = begin_object(); !ok) return decode_failure(std::move(ok.error()));
      nlohmann::json object = nlohmann::json::object();
      while (true) {
        auto key = next_key();
        if (!key) return decode_failure(std::move(key.error()));
        if (!*key) return object;
        auto member = read_tree();
        if (!member) return member;
        object[std::move(**key)] = std::move(*member);  // a repeated key keeps its last value
      }
    }
  }
  return nlohmann::json(nullptr);
}

// Inside a record the tree shares the depth that is left: with two containers already open, it may
// nest max_depth - 2 levels.
Decoded<nlohmann::json> TextReader::take_value() { return read_tree(); }

// Does not look at open frames, so it belongs after the outermost value has been read to its end.
// "{} x" fails at column 4.
Decoded<void> TextReader::finish() {
  skip_whitespace();
  if (!at_end()) return decode_failure(error_at_next("trailing characters"));
  return {};
}

// The tree owns copies of its strings, so `text` need only live for this call.
Decoded<nlohmann::json> parse_json_text(std::string_view text, std::uint32_t max_depth) {
  return decode_text(
      text, [](Source& source) { return source.take_value(); }, max_depth);
}

}  // namespace murmia::json
