/*
 * Parses one JSON document by recursive descent and converts number texts to integers. The parsing
 * methods share the position at_, move it past what they accept and return false at the first
 * breach, which makes document give up the whole text. The method value chooses by the first
 * character, and object and array call back into it with their depth. Numbers stay text in
 * JsonValue until json_unsigned or json_signed checks them against the caller's range, so large
 * integers lose no digits.
 */
#include "journal/strict_json.h"

#include <charconv>

#include "platform/text.h"

namespace murmia::journal::detail {
namespace {

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. The resulting JsonValue holds its own
  // strings.
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<JsonValue> document() {
    skip_ws();
    JsonValue v;
    if (!value(v, 0)) return std::nullopt;
    skip_ws();
    // Anything but white space after the value refuses the document, so "{} 1" fails.
    if (at_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_ws() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool eat(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    // The substr call stops at the end of the text, so a cut "tru" compares unequal instead of
    // being read past its end.
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = JsonValue::Kind::string;
        return string(out.text);
      case 't':
        out.kind = JsonValue::Kind::boolean;
        out.boolean = true;
        // Nothing checks what follows the word. In "truex" the literal is accepted, and the caller
        // then refuses the x, where it expects a comma, a closing bracket or the end.
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::boolean;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = JsonValue::Kind::null;
        return literal("null");
      // Any other character ends up here too, and number refuses it unless it is a minus sign or a
      // digit.
      default:
        out.kind = JsonValue::Kind::number;
        return number(out.text);
    }
  }

  bool object(JsonValue& out, int depth) {
    // The outermost container has depth 1, and plain values do not count. The limit bounds the
    // recursion and with it the stack that a deeply nested line can use.
    if (depth > json_depth_limit) return false;
    out.kind = JsonValue::Kind::object;
    ++at_;
    skip_ws();
    if (eat('}')) return true;
    for (;;) {
      skip_ws();
      // After a comma a key is required, so {"a":1,} is refused; the empty object was dealt with
      // before the loop.
      if (at_ >= s_.size() || s_[at_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      JsonValue member;
      if (!value(member, depth)) return false;
      // Repeated keys are kept in the order they appear. Refusing them is left to the callers,
      // which look through members themselves.
      out.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool array(JsonValue& out, int depth) {
    if (depth > json_depth_limit) return false;
    out.kind = JsonValue::Kind::array;
    ++at_;
    skip_ws();
    if (eat(']')) return true;
    for (;;) {
      skip_ws();
      JsonValue item;
      // After a comma an item is required: in [1,] the bracket reaches number and is refused.
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  bool hex4(std::uint32_t& out) {
    // Makes sure that four characters remain, so the loop can read without further checks. "00e9"
    // gives 0xe9, which is 233.
    if (at_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Appends to out without clearing it, so callers pass an empty string. On entry at_ must stand
  // on the opening quotation mark.
  bool string(std::string& out) {
    ++at_;  // the opening quotation mark
    for (;;) {
      if (at_ >= s_.size()) return false;
      // Taken as unsigned because a plain char may be negative for bytes from 0x80 up, which would
      // then fall below 0x20 and be refused as control characters.
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        // Bytes beyond ASCII are copied unchecked; read_journal_line tests the line for valid
        // UTF-8 before it parses.
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a trailing surrogate alone
          if (cp >= 0xd800 && cp <= 0xdbff) {
            std::uint32_t low;
            // A leading surrogate must be followed at once by a second escape that holds a
            // trailing one.
            if (!literal("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          platform::append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(std::string& out) {
    const std::size_t start = at_;
    eat('-');
    if (at_ >= s_.size()) return false;
    if (s_[at_] == '0') {
      // No digit may follow a leading zero: in "012" the number ends after the 0 and the caller
      // refuses the 1.
      ++at_;
    } else if (digit(s_[at_])) {
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (at_ >= s_.size() || !digit(s_[at_])) return false;
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      // Takes at most one sign, so "1e+-2" fails at the digit check below.
      if (!eat('+')) eat('-');
      if (at_ >= s_.size() || !digit(s_[at_])) return false;
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    }
    out.assign(s_.substr(start, at_ - start));
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// The digits of an integer text, without its sign; none when the text has a fraction or an exponent.
std::optional<std::string_view> integer_digits(const JsonValue& value, bool& negative) {
  if (!value.is(JsonValue::Kind::number)) return std::nullopt;
  // A view into value.text, so the digits returned are valid only as long as value is.
  std::string_view t = value.text;
  negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  // Judged by the spelling, not the amount: 5.0 and 1e3 are refused although they are whole
  // numbers.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (negative && t == "0") return std::nullopt;
  return t;
}

}  // namespace

std::optional<JsonValue> parse_strict_json(std::string_view text) { return Parser(text).document(); }

std::optional<std::uint64_t> json_unsigned(const JsonValue& value, std::uint64_t max) {
  bool negative = false;
  auto digits = integer_digits(value, negative);
  if (!digits || negative) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), v);
  // A text too large for 64 bits shows up in ec, and one that merely exceeds the caller's limit in
  // the comparison with max.
  if (ec != std::errc() || end != digits->data() + digits->size() || v > max) return std::nullopt;
  return v;
}

// Reads the magnitude as unsigned and applies the sign afterwards. The range must include zero,
// that is min <= 0 <= max, for the two limit checks to hold.
std::optional<std::int64_t> json_signed(const JsonValue& value, std::int64_t min, std::int64_t max) {
  bool negative = false;
  auto digits = integer_digits(value, negative);
  if (!digits) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), magnitude);
  if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  if (negative) {
    // Works out the size of min without negating min itself, which would overflow for the lowest
    // 64-bit value. For -2147483648 it is 2147483647 + 1, so exactly 2147483648 is still accepted.
    if (magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) return std::nullopt;
    // Subtracting 1 before the cast and again after the negation lets a magnitude of 2^63 become
    // the lowest 64-bit value without passing through a number that does not fit.
    const std::int64_t v = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return v;
  }
  if (magnitude > static_cast<std::uint64_t>(max)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace murmia::journal::detail
