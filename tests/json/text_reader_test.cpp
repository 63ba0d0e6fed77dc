// The text reader's own rules: syntax messages with positions, the byte-order mark, trailing input, and nesting.
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/record_reader.h"
#include "json/text_reader.h"

namespace murmia::json {
namespace {

// Checks how JSON text is read down to the exact message and column, and how numbers are classed
// and rounded. The syntax and nesting tests go through decode, which reads a Holder with
// decode_text and read_record, so keys, members and skipped values all take part. The tests of
// trees and numbers call TextReader or parse_json_text directly. A bare TextReader reads just the
// value asked for, and finish must follow where trailing input matters.
struct Holder {
  std::string name;
  nlohmann::json any;
};

// Builds a tree of whatever stands under "any", so lists, literals and numbers are parsed in full
// there, which a skipped unknown key would not show.
Decoded<nlohmann::json> read_any_value(Source& source) { return source.take_value(); }

// Both members may be absent, so {} is accepted and the syntax cases need not supply a member they
// are not about.
constexpr Field<Holder> holder_fields[] = {
    {"name", member<&Holder::name, read_text>, [](Holder&) {}},
    {"any", member<&Holder::any, read_any_value>, [](Holder&) {}},
};
constexpr RecordDescription<Holder> holder_record{"Holder", holder_fields};

// No depth is passed, so the default nesting limit applies. A test of another limit has to call
// decode_text itself.
std::string decode(std::string_view text) {
  auto result = decode_text(text, [](Source& s) { return read_record(s, holder_record); });
  return result ? "ok" : result.error().message;
}

struct TextCase {
  const char* name;
  std::string input;
  const char* expected;
};

TEST(TextReader, SyntaxMessages) {
  const TextCase cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
      {"whitespace after value", "{}\r\n\t ", "ok"},
      {"line and column", "{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"missing colon", R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {"missing comma", R"({"name":"a" "any":1})", "expected `,` or `}` at line 1 column 13"},
      {"trailing comma in object", R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"key not a string", R"({name:1})", "key must be a string at line 1 column 2"},
      {"open object", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"open list", R"({"any":[1)", "EOF while parsing a list at line 1 column 9"},
      {"list separator", R"({"any":[1 2]})", "expected `,` or `]` at line 1 column 11"},
      {"trailing comma in list", R"({"any":[1,]})", "trailing comma at line 1 column 11"},
      {"open string", R"({"name":"ab)", "EOF while parsing a string at line 1 column 11"},
      {"raw control character", "{\"name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"bad escape", R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {"bad hex escape", R"({"name":"\u12x4"})", "invalid escape at line 1 column 14"},
      {"lone surrogate", R"({"name":"\ud800x"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"leading surrogate at the string's end", R"({"name":"\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 15"},
      {"leading surrogate before a plain escape letter", R"({"name":"\ud800\n"})",
       "lone leading surrogate in hex escape at line 1 column 15"},
      {"leading surrogate at the text's end", R"({"name":"\ud800)", "EOF while parsing a string at line 1 column 15"},
      {"leading surrogate and a cut-off escape", R"({"name":"\ud800\)",
       "EOF while parsing a string at line 1 column 16"},
      {"lone trailing surrogate", R"({"name":"\udc00"})", "invalid unicode code point at line 1 column 15"},
      {"trailing surrogate before a leading one", R"({"name":"\udc00\ud800"})",
       "invalid unicode code point at line 1 column 15"},
      {"leading surrogate before a plain escape", R"({"name":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"two leading surrogates", R"({"name":"\ud800\udbff"})",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"surrogate pair", R"({"name":"\ud83d\ude00"})", "ok"},
      {"high surrogate before another escape", R"({"name":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"high surrogate before a second high one", R"({"name":"\ud800\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"invalid UTF-8", "{\"name\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 10"},
      {"misspelt literal", R"({"any":nul})", "expected ident at line 1 column 11"},
      {"leading zero", R"({"any":01})", "invalid number at line 1 column 9"},
      {"bare minus", R"({"any":-x})", "invalid number at line 1 column 9"},
      {"fraction without digits", R"({"any":1.})", "invalid number at line 1 column 10"},
      {"number out of range", R"({"any":1e400})", "number out of range at line 1 column 12"},
      {"out of range from the first fraction digit", R"({"any":0.4e400})", "number out of range at line 1 column 14"},
      {"unexpected character", R"({"any":?})", "expected value at line 1 column 8"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.input), c.expected);
  }
}

// Two levels give "[[]]", with the innermost array empty. The parentheses matter: they choose the
// constructor that takes a count and a character.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(TextReader, NestingLimitInReadMembers) {
  // The outer object is one level, so 127 arrays inside it make 128 levels: the limit.
  EXPECT_EQ(decode(R"({"any":)" + nested_arrays(127) + "}"), "ok");
  // The prefix {"any": takes 7 characters, so the 128th bracket stands at column 7 + 128 = 135. It
  // would open level 129.
  EXPECT_EQ(decode(R"({"any":)" + nested_arrays(128) + "}"), "recursion limit exceeded at line 1 column 135");
  // A smaller limit, as the transfer document uses.
  auto limited = decode_text(R"({"any":)" + nested_arrays(127) + "}",
                             [](Source& s) { return read_record(s, holder_record); }, 127);
  ASSERT_FALSE(limited);
  // With the limit at 127 the object and 126 arrays fit. The 127th bracket, at column 7 + 127 =
  // 134, is one level too many.
  EXPECT_EQ(limited.error().message, "recursion limit exceeded at line 1 column 134");
}

TEST(TextReader, DeepValueUnderUnknownKeyIsSkippedWithoutLimit) {
  // Deep enough that one call per level could exhaust the stack, so skipping must keep track of
  // open brackets in another way.
  constexpr std::size_t levels = 100000;
  std::string deep;
  // Even levels open a list and odd ones an object, so a plain depth count would not do: the
  // skipper must know which closing bracket is due.
  for (std::size_t i = 0; i < levels; ++i) deep += i % 2 == 0 ? "[" : "{\"k\":";
  deep += "1";
  // Closes the levels from the inside out. The condition tests i before lowering it, so the
  // unsigned index reaches 0 in the body and the loop then ends. Level 0 is a list, so the last
  // character is "]"; cutting it off below puts "}" where "]" is due.
  for (std::size_t i = levels; i-- > 0;) deep += i % 2 == 0 ? "]" : "}";
  // Reading name afterwards shows that the skip ended exactly at the end of the deep value.
  EXPECT_EQ(decode(R"({"unknown":)" + deep + R"(,"name":"a"})"), "ok");
  // Still checked for form: a broken end inside the deep value is reported.
  EXPECT_EQ(decode(R"({"unknown":)" + deep.substr(0, deep.size() - 1) + "}}").substr(0, 20), "expected `,` or `]` ");
}

TEST(TextReader, ReadsValueTreeWithLastOccurrence) {
  TextReader reader(R"( {"b":[1,-2,3.5,"x",true,null],"a":{"k":1,"k":2}} )");
  auto value = reader.take_value();
  ASSERT_TRUE(value);
  // take_value stops after the value, so finish is what accepts the closing space and would refuse
  // anything else.
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{"k":2},"b":[1,-2,3.5,"x",true,null]})"));
  // Comparing trees does not tell a signed 1 from an unsigned 1, so the stored kind is checked on
  // its own.
  EXPECT_TRUE((*value)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*value)["b"][1].is_number_integer());
  // parse_json_text covers the whole text in one call: space around the value is accepted, a
  // second value is not.
  EXPECT_EQ(parse_json_text(" [1] ").value(), nlohmann::json::parse("[1]"));
  EXPECT_EQ(parse_json_text("[1] 2").error().message, "trailing characters at line 1 column 5");
}

}  // namespace
}  // namespace murmia::json

namespace murmia::json {
namespace {

TEST(TextReader, NumbersAtTheEdgesOfDoublePrecision) {
  // The last two are one step outside the 64-bit integers: 18446744073709551616 is 2^64, and the
  // other is one below the smallest signed value. They become floating numbers instead of failing.
  // 1e-400 is too small for a double and gives 0.
  const std::pair<const char*, double> cases[] = {
      {"1e-400", 0.0},
      {"-0.0000e-999", -0.0},
      {"123.456e-2", 1.23456},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    TextReader reader(text);
    auto number = reader.take_number();
    ASSERT_TRUE(number);
    EXPECT_EQ(number->type, Number::Type::floating);
    EXPECT_EQ(number->floating_value, expected);
    // 0.0 and -0.0 compare equal, so only the sign bit shows that the minus was kept.
    EXPECT_EQ(std::signbit(number->floating_value), std::signbit(expected));
  }
  // The exponent alone does not decide: 123456789e301 is about 1.23e309, above the largest double,
  // about 1.8e308.
  for (const char* text : {"1e309", "-1.8e308", "123456789e301"}) {
    TextReader reader(text);
    auto number = reader.take_number();
    ASSERT_FALSE(number) << text;
    EXPECT_TRUE(number.error().message.starts_with("number out of range")) << text;
  }
}

// Whether a number that does not fit a double overflows or underflows depends only on where its first significant
// digit stands, whether before the point, right after it, or further on; the text and the tree read alike.
TEST(TextReader, OverflowAndUnderflowWhereverTheFirstDigitStands) {
  // Digits and exponent count together: 0.0000000001e320 is 1e310 and overflows, while 1000e-330
  // is 1e-327 and rounds to 0. underflow_value is read only in rows that do not overflow, where
  // its sign is what matters.
  const struct {
    const char* text;
    bool overflows;
    double underflow_value;
  } cases[] = {
      {"4e400", true, 0.0},     {"0.4e400", true, 0.0},          {"-0.9e999", true, 0.0},
      {"0.04e400", true, 0.0},  {"0.0000000001e320", true, 0.0}, {"40e-400", false, 0.0},
      {"0.4e-400", false, 0.0}, {"-0.9e-999", false, -0.0},      {"1000e-330", false, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextReader reader(c.text);
    auto number = reader.take_number();
    // The brackets send the number through the tree route. They also shift it by one column, so
    // the tree's message is compared only by its beginning.
    auto tree = parse_json_text(fmt::format("[{}]", c.text));
    if (c.overflows) {
      ASSERT_FALSE(number);
      // The number starts at column 1 and is reported at its last character, so the column equals
      // its length.
      EXPECT_EQ(number.error().message, fmt::format("number out of range at line 1 column {}", strlen(c.text)));
      ASSERT_FALSE(tree);
      EXPECT_TRUE(tree.error().message.starts_with("number out of range")) << tree.error().message;
    } else {
      ASSERT_TRUE(number);
      EXPECT_EQ(number->floating_value, 0.0);
      EXPECT_EQ(std::signbit(number->floating_value), std::signbit(c.underflow_value));
      ASSERT_TRUE(tree);
      EXPECT_EQ(std::signbit((*tree)[0].get<double>()), std::signbit(c.underflow_value));
    }
  }
  // Still in range with the first digit far behind the point.
  TextReader reader("0.0000004e310");
  // 0.0000004 is 4e-7, so the value is 4e303 although the exponent 310 alone would be too large.
  EXPECT_EQ(reader.take_number().value().floating_value, 4e303);
}

// Only a fraction or an exponent makes a floating number, so "-0" is the integer 0.
TEST(TextReader, NumberKinds) {
  const std::pair<const char*, Number::Type> cases[] = {
      {"0", Number::Type::unsigned_integer},  {"-0", Number::Type::unsigned_integer},
      {"-1", Number::Type::negative_integer}, {"-0.0", Number::Type::floating},
      {"-0e0", Number::Type::floating},       {"0e0", Number::Type::floating},
  };
  for (const auto& [text, type] : cases) {
    SCOPED_TRACE(text);
    TextReader reader(text);
    auto number = reader.take_number();
    ASSERT_TRUE(number);
    EXPECT_EQ(number->type, type);
    // The expected value is 0 except for "-1", where 0.0 - 1.0 gives -1. A negative zero passes
    // too, since it equals 0.0.
    EXPECT_EQ(number->as_double(), 0.0 - (type == Number::Type::negative_integer ? 1.0 : 0.0));
  }
  auto tree = parse_json_text("[-0]");
  ASSERT_TRUE(tree);
  // The tree must keep the kind the reader found: "-0" is stored as an unsigned integer, despite
  // its minus.
  EXPECT_TRUE((*tree)[0].is_number_unsigned());
  EXPECT_EQ((*tree)[0].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace murmia::json
