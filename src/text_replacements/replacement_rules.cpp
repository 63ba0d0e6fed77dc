#include "text_replacements/replacement_rules.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/panic.h"

namespace murmia::text_replacements {
namespace {

constexpr std::string_view russian_formal_json = R"([
  { "from": "вы", "to": "Вы", "caseSensitive": false },
  { "from": "вас", "to": "Вас", "caseSensitive": false },
  { "from": "вам", "to": "Вам", "caseSensitive": false },
  { "from": "вами", "to": "Вами", "caseSensitive": false },
  { "from": "ваш", "to": "Ваш", "caseSensitive": false },
  { "from": "ваша", "to": "Ваша", "caseSensitive": false },
  { "from": "ваше", "to": "Ваше", "caseSensitive": false },
  { "from": "ваши", "to": "Ваши", "caseSensitive": false },
  { "from": "вашего", "to": "Вашего", "caseSensitive": false },
  { "from": "вашей", "to": "Вашей", "caseSensitive": false },
  { "from": "вашему", "to": "Вашему", "caseSensitive": false },
  { "from": "вашим", "to": "Вашим", "caseSensitive": false },
  { "from": "вашем", "to": "Вашем", "caseSensitive": false },
  { "from": "вашу", "to": "Вашу", "caseSensitive": false },
  { "from": "ваших", "to": "Ваших", "caseSensitive": false },
  { "from": "вашими", "to": "Вашими", "caseSensitive": false }
]
)";

constexpr int recursion_limit = 128;
constexpr std::string_view rule_expectation = "struct TextReplacementRule with 4 elements";

// A description of a value the reader did not expect, as in "invalid type: string \"x\", expected a boolean".
struct Unexpected {
  std::string text;
};

struct Failure {
  std::string message;
};

class Reader {
 public:
  Reader(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}
  std::size_t pos() const { return pos_; }

  std::expected<std::vector<TextReplacementRule>, Failure> rule_list() {
    skip_ws();
    if (peek() != '[') return invalid_type_here("a sequence");
    if (!enter()) return fail_here("recursion limit exceeded");
    ++pos_;
    std::vector<TextReplacementRule> rules;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        break;
      }
      if (!first) {
        if (peek() != ',') return fail_here("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (peek() == ']') return fail_here("trailing comma");
      }
      first = false;
      auto rule = this->rule();
      if (!rule) return std::unexpected(rule.error());
      rules.push_back(std::move(*rule));
    }
    leave();
    return rules;
  }

  bool only_white_space_left() {
    skip_ws();
    return at_end();
  }
  Failure trailing() { return fail_here("trailing characters").error(); }

 private:
  std::string_view s_;
  std::size_t pos_;
  int depth_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool enter() { return ++depth_ <= recursion_limit; }
  void leave() { --depth_; }

  std::string where() const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format(" at line {} column {}", line, column);
  }

  std::unexpected<Failure> fail_here(std::string message) const { return std::unexpected(Failure{message + where()}); }

  // Reads the value here only to describe it.
  std::unexpected<Failure> invalid_type_here(std::string_view expected) {
    auto seen = describe_value();
    if (!seen) return std::unexpected(seen.error());
    return fail_here(fmt::format("invalid type: {}, expected {}", seen->text, expected));
  }

  std::expected<std::string, Failure> string() {
    if (peek() != '"') return std::unexpected(Failure{"expected string" + where()});
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return std::unexpected(Failure{"EOF while parsing a string" + where()});
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20)
        return std::unexpected(Failure{"control character (\\u0000-\\u001F) found while parsing a string" + where()});
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return std::unexpected(Failure{"EOF while parsing a string" + where()});
      const char e = s_[pos_++];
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
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u")
              return std::unexpected(Failure{"lone leading surrogate in hex escape" + where()});
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF)
              return std::unexpected(Failure{"lone leading surrogate in hex escape" + where()});
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::unexpected(Failure{"lone leading surrogate in hex escape" + where()});
          }
          append_utf8(out, code);
          break;
        }
        default:
          return std::unexpected(Failure{"invalid escape" + where()});
      }
    }
  }

  std::expected<std::uint32_t, Failure> hex4() {
    if (pos_ + 4 > s_.size()) return std::unexpected(Failure{"EOF while parsing a string" + where()});
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::unexpected(Failure{"invalid escape" + where()});
      }
    }
    return v;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads any value and gives its description; nested values count against the recursion limit.
  std::expected<Unexpected, Failure> describe_value() {
    skip_ws();
    if (at_end()) return std::unexpected(Failure{"EOF while parsing a value" + where()});
    const char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Unexpected{fmt::format("string \"{}\"", *s)};
    }
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      if (!enter()) return std::unexpected(Failure{"recursion limit exceeded" + where()});
      ++pos_;
      bool first = true;
      for (;;) {
        skip_ws();
        if (at_end()) {
          return std::unexpected(
              Failure{(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object") + where()});
        }
        if (peek() == close) {
          ++pos_;
          break;
        }
        if (!first) {
          if (peek() != ',') {
            return std::unexpected(Failure{(c == '[' ? "expected `,` or `]`" : "expected `,` or `}`") + where()});
          }
          ++pos_;
          skip_ws();
        }
        first = false;
        if (c == '{') {
          if (peek() != '"') return std::unexpected(Failure{"key must be a string" + where()});
          auto key = string();
          if (!key) return std::unexpected(key.error());
          skip_ws();
          if (peek() != ':') return std::unexpected(Failure{"expected `:`" + where()});
          ++pos_;
        }
        auto inner = describe_value();
        if (!inner) return std::unexpected(inner.error());
      }
      leave();
      return Unexpected{c == '[' ? "sequence" : "map"};
    }
    if (s_.substr(pos_, 4) == "true") {
      pos_ += 4;
      return Unexpected{"boolean `true`"};
    }
    if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
      return Unexpected{"boolean `false`"};
    }
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return Unexpected{"null"};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      if (peek() == '-') ++pos_;
      if (peek() == '0') {
        ++pos_;
      } else if (peek() >= '1' && peek() <= '9') {
        while (peek() >= '0' && peek() <= '9') ++pos_;
      } else {
        return std::unexpected(Failure{"invalid number" + where()});
      }
      bool fractional = false;
      if (peek() == '.') {
        fractional = true;
        ++pos_;
        if (!(peek() >= '0' && peek() <= '9')) return std::unexpected(Failure{"invalid number" + where()});
        while (peek() >= '0' && peek() <= '9') ++pos_;
      }
      if (peek() == 'e' || peek() == 'E') {
        fractional = true;
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!(peek() >= '0' && peek() <= '9')) return std::unexpected(Failure{"invalid number" + where()});
        while (peek() >= '0' && peek() <= '9') ++pos_;
      }
      const std::string number(s_.substr(start, pos_ - start));
      if (fractional) return Unexpected{fmt::format("floating point `{}`", std::strtod(number.c_str(), nullptr))};
      return Unexpected{fmt::format("integer `{}`", number)};
    }
    return std::unexpected(Failure{"expected value" + where()});
  }

  std::expected<std::string, Failure> string_field(std::string_view expected = "a string") {
    skip_ws();
    if (peek() == '"') return string();
    return invalid_type_here(expected);
  }

  std::expected<bool, Failure> bool_field() {
    skip_ws();
    if (s_.substr(pos_, 4) == "true") {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
      return false;
    }
    return invalid_type_here("a boolean");
  }

  std::expected<std::vector<std::string>, Failure> string_list() {
    skip_ws();
    if (peek() != '[') return invalid_type_here("a sequence");
    if (!enter()) return fail_here("recursion limit exceeded");
    ++pos_;
    std::vector<std::string> out;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        break;
      }
      if (!first) {
        if (peek() != ',') return fail_here("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (peek() == ']') return fail_here("trailing comma");
      }
      first = false;
      auto s = string_field();
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
    leave();
    return out;
  }

  std::expected<TextReplacementRule, Failure> rule() {
    skip_ws();
    if (peek() == '{') return rule_object();
    if (peek() == '[') return rule_array();
    return invalid_type_here("struct TextReplacementRule");
  }

  std::expected<TextReplacementRule, Failure> rule_object() {
    if (!enter()) return fail_here("recursion limit exceeded");
    ++pos_;
    TextReplacementRule rule;
    bool has_from = false, has_alternatives = false, has_to = false, has_case = false;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (!first) {
        if (peek() != ',') return fail_here("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (peek() == '}') return fail_here("trailing comma");
      }
      first = false;
      if (peek() != '"') return fail_here("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (peek() != ':') return fail_here("expected `:`");
      ++pos_;
      const auto duplicate = [&](bool& seen) {
        const bool twice = seen;
        seen = true;
        return twice;
      };
      if (*key == "from") {
        if (duplicate(has_from)) return fail_here("duplicate field `from`");
        auto v = string_field();
        if (!v) return std::unexpected(v.error());
        rule.from = std::move(*v);
      } else if (*key == "alternatives") {
        if (duplicate(has_alternatives)) return fail_here("duplicate field `alternatives`");
        auto v = string_list();
        if (!v) return std::unexpected(v.error());
        rule.alternatives = std::move(*v);
      } else if (*key == "to") {
        if (duplicate(has_to)) return fail_here("duplicate field `to`");
        auto v = string_field();
        if (!v) return std::unexpected(v.error());
        rule.to = std::move(*v);
      } else if (*key == "caseSensitive") {
        if (duplicate(has_case)) return fail_here("duplicate field `caseSensitive`");
        auto v = bool_field();
        if (!v) return std::unexpected(v.error());
        rule.case_sensitive = *v;
      } else {
        auto skipped = describe_value();
        if (!skipped) return std::unexpected(skipped.error());
      }
    }
    leave();
    if (!has_from) return fail_here("missing field `from`");
    if (!has_to) return fail_here("missing field `to`");
    return rule;
  }

  std::expected<TextReplacementRule, Failure> rule_array() {
    if (!enter()) return fail_here("recursion limit exceeded");
    ++pos_;
    TextReplacementRule rule;
    std::size_t count = 0;
    const auto next = [&]() -> std::expected<bool, Failure> {
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ']') return false;
      if (count > 0) {
        if (peek() != ',') return fail_here("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (peek() == ']') return fail_here("trailing comma");
      }
      return true;
    };
    const auto short_array = [&](std::size_t length) {
      return fail_here(fmt::format("invalid length {}, expected {}", length, rule_expectation));
    };
    auto more = next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return short_array(0);
    auto from = string_field();
    if (!from) return std::unexpected(from.error());
    rule.from = std::move(*from);
    ++count;
    more = next();
    if (!more) return std::unexpected(more.error());
    if (*more) {
      auto alternatives = string_list();
      if (!alternatives) return std::unexpected(alternatives.error());
      rule.alternatives = std::move(*alternatives);
      ++count;
      more = next();
      if (!more) return std::unexpected(more.error());
    }
    if (!*more) return short_array(2);
    auto to = string_field();
    if (!to) return std::unexpected(to.error());
    rule.to = std::move(*to);
    ++count;
    more = next();
    if (!more) return std::unexpected(more.error());
    if (*more) {
      auto cs = bool_field();
      if (!cs) return std::unexpected(cs.error());
      rule.case_sensitive = *cs;
      ++count;
      more = next();
      if (!more) return std::unexpected(more.error());
      if (*more) {
        std::size_t total = count;
        while (*more) {
          auto skipped = describe_value();
          if (!skipped) return std::unexpected(skipped.error());
          ++total;
          ++count;
          more = next();
          if (!more) return std::unexpected(more.error());
        }
        return fail_here(fmt::format("invalid length {}, expected fewer elements in array", total));
      }
    }
    ++pos_;  // the closing bracket
    leave();
    return rule;
  }
};

}  // namespace

std::string_view builtin_russian_formal_json() { return russian_formal_json; }

std::expected<std::vector<TextReplacementRule>, RuleReadError> deserialize_text_replacement_rule(std::string_view text,
                                                                                                 std::size_t* pos) {
  Reader reader(text, pos ? *pos : 0);
  auto rules = reader.rule_list();
  if (!rules) return std::unexpected(RuleReadError{rules.error().message});
  if (pos) *pos = reader.pos();
  return std::move(*rules);
}

std::expected<std::vector<TextReplacementRule>, RuleReadError> read_rule_list(std::string_view text) {
  Reader reader(text, 0);
  auto rules = reader.rule_list();
  if (!rules) return std::unexpected(RuleReadError{rules.error().message});
  if (!reader.only_white_space_left()) return std::unexpected(RuleReadError{reader.trailing().message});
  return std::move(*rules);
}

std::vector<TextReplacementRule> builtin_russian_formal_rules() {
  auto rules = read_rule_list(russian_formal_json);
  if (!rules) platform::panic("the built-in replacement preset cannot be read: " + rules.error().message);
  return std::move(*rules);
}

std::vector<TextReplacementRule> clone_replacement_rules(const std::vector<TextReplacementRule>& rules) {
  return rules;
}

void drop_replacement_rules(std::vector<TextReplacementRule>& rules) { std::vector<TextReplacementRule>().swap(rules); }

void drop_replacement_groups(std::vector<ReplacementGroup>& groups) { std::vector<ReplacementGroup>().swap(groups); }

}  // namespace murmia::text_replacements
