// The plain-value readers over both sources, and robustness against damaged input.
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/record_reader.h"
#include "json/text_reader.h"
#include "json/value_source.h"

namespace murmia::json {
namespace {

template <class Read>
std::string text_outcome(std::string_view text, Read read) {
  auto result = decode_text(text, [&](Source& s) -> Decoded<std::string> {
    auto value = read(s);
    if (!value) return decode_failure(std::move(value.error()));
    return std::string("ok");
  });
  return result ? *result : result.error().message;
}

template <class Read>
std::string value_outcome(const nlohmann::json& value, Read read) {
  ValueSource source(value);
  auto result = read(source);
  return result ? std::string("ok") : result.error().message;
}

TEST(PlainReaders, IntegerRanges) {
  struct Case {
    const char* text;
    Decoded<std::uint64_t> (*read)(Source&);
    const char* expected;  // without the position
  };
  const auto u8 = [](Source& s) -> Decoded<std::uint64_t> {
    auto v = read_u8(s);
    if (!v) return decode_failure(v.error());
    return *v;
  };
  const auto u16 = [](Source& s) -> Decoded<std::uint64_t> {
    auto v = read_u16(s);
    if (!v) return decode_failure(v.error());
    return *v;
  };
  const Case cases[] = {
      {"255", u8, "ok"},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"65535", u16, "ok"},
      {"65536", u16, "invalid value: integer `65536`, expected u16"},
      {"18446744073709551615", read_u64, "ok"},
      {"-1", read_u64, "invalid value: integer `-1`, expected u64"},
      {"-9223372036854775808", read_u64, "invalid value: integer `-9223372036854775808`, expected u64"},
      {"18446744073709551616", read_u64, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"true", read_u64, "invalid type: boolean `true`, expected u64"},
      {"{}", read_u64, "invalid type: map, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_outcome(nlohmann::json::parse(c.text), c.read), c.expected);
    const std::string text = text_outcome(c.text, c.read);
    EXPECT_EQ(text.substr(0, text.find(" at line")), c.expected);
  }
  // A tree built in code tags 5 as a signed integer; it is classified by value.
  EXPECT_EQ(value_outcome(nlohmann::json(5), read_u64), "ok");
  EXPECT_EQ(value_outcome(nlohmann::json(-5), read_u64), "invalid value: integer `-5`, expected u64");
  // "-0" has neither fraction nor exponent: the integer 0, in text and in a tree built from text.
  for (const auto& read : {read_u64, +[](Source& s) -> Decoded<std::uint64_t> {
                             auto v = read_u32(s);
                             if (!v) return decode_failure(v.error());
                             return *v;
                           }}) {
    EXPECT_EQ(text_outcome("-0", read), "ok");
    EXPECT_EQ(value_outcome(parse_json_text("-0").value(), read), "ok");
    EXPECT_EQ(value_outcome(nlohmann::json::parse("-0"), read), "ok");
  }
  EXPECT_EQ(text_outcome("-0.0", read_u64), "invalid type: floating point `-0.0`, expected u64 at line 1 column 4");
}

// A float member takes the float nearest to the number as written, also where the nearest double is a tie.
TEST(PlainReaders, SinglePrecisionIsRoundedOnceFromTheText) {
  const struct {
    const char* text;
    float expected;
  } cases[] = {
      {"1.000000059604644775390625000001", 1.00000011920928955078125f},  // just above the tie: up
      {"1.000000059604644775390624999999", 1.0f},                        // just below: down
      {"1.000000059604644775390625", 1.0f},                              // the tie itself: to even
      {"1.000000178813934326171874999", 1.00000011920928955078125f},
      {"1.000000178813934326171875", 1.0000002384185791015625f},
      {"-1.000000059604644775390625000001", -1.00000011920928955078125f},
      {"340282356779733661637539395458142568447.9", std::numeric_limits<float>::max()},
      {"340282356779733661637539395458142568448.1", std::numeric_limits<float>::infinity()},
      {"-0", 0.0f},
      {"-0.0", -0.0f},
      {"1e-50", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextReader reader(c.text);
    auto from_text = read_f32(reader);
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, c.expected);
    EXPECT_EQ(std::signbit(*from_text), std::signbit(c.expected));
    // A tree built from the same text gives the same float.
    const nlohmann::json tree = parse_json_text(c.text).value();
    ValueSource source(tree);
    auto from_tree = read_f32(source);
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(*from_tree, c.expected);
  }
  // A tree built in code holds exactly the double it was given; a double that is the tie rounds to even.
  const nlohmann::json tie_value(1.0000000596046447753906250);
  ValueSource tie(tie_value);
  EXPECT_EQ(read_f32(tie).value(), 1.0f);
}

TEST(PlainReaders, OptionalTextAndLists) {
  EXPECT_EQ(value_outcome(nullptr, read_optional_text), "ok");
  EXPECT_EQ(value_outcome(nlohmann::json(1), read_optional_text), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(text_outcome(R"(["a",""])", deserialize_text_list), "ok");
  EXPECT_EQ(text_outcome("[]", deserialize_text_list), "ok");
  EXPECT_EQ(text_outcome("\"a\"", deserialize_text_list),
            "invalid type: string \"a\", expected a sequence at line 1 column 3");
  EXPECT_EQ(text_outcome("[\"a\"] [", deserialize_text_list), "trailing characters at line 1 column 7");
  TextReader reader(R"(["x", "y\n"])");
  auto list = deserialize_text_list(reader);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"x", "y\n"}));
}

TEST(PlainReaders, DamagedInputNeverCrashes) {
  const std::string good = R"({"a":[1,-2,3.5e1,"t\u00e9\ud83d\ude00",true,false,null,{"b":{"c":[[],{}]}}],"d":"x"})";
  std::mt19937 random(7);
  const auto check = [](const std::string& text) {
    // Read as a tree and by a skip: either gives a value or a message, never throws.
    TextReader tree(text);
    auto value = tree.take_value();
    if (value) (void)tree.finish();
    TextReader skipper(text);
    auto skipped = skipper.skip();
    EXPECT_EQ(value.has_value(), skipped.has_value()) << text;
  };
  for (std::size_t cut = 0; cut <= good.size(); ++cut) check(good.substr(0, cut));
  const std::string alphabet = "{}[]\",:\\u0123456789.eE+-tfnrl \t\n\xff\xc3";
  for (int round = 0; round < 2000; ++round) {
    std::string text = good;
    for (int edits = 0; edits < 3; ++edits) {
      text[random() % text.size()] = alphabet[random() % alphabet.size()];
    }
    check(text);
  }
}

}  // namespace
}  // namespace murmia::json
