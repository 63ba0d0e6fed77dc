/*
 * Reads JSON lists of replacement rules through deserialize_text_replacement_rule and checks both
 * outcomes. The first test compares decoded rules with expected records, for rules given as
 * objects with named members and as arrays by position. The second runs a table of refused
 * documents and compares the start of the message, leaving the position after it open. It ends
 * with a nested unknown member that must still be accepted.
 */
#include <gtest/gtest.h>

#include "settings/settings_decoder.h"

namespace murmia::settings {
namespace {

TEST(RuleReader, ObjectAndArrayForms) {
  // By position the order is from, alternatives, to, caseSensitive. The fourth may be left out, as
  // in ["g", ["h"], "i"], and then reads as false.
  const auto rules = deserialize_text_replacement_rule(R"([
    {"from": "a", "to": "b"},
    {"from": "c", "alternatives": ["d", "e"], "to": "f", "caseSensitive": true, "note": {"x": [1, 2.5, null]}},
    ["g", ["h"], "i"],
    ["j", [], "k", true]
  ])");
  ASSERT_TRUE(rules) << rules.error().message;
  ASSERT_EQ(rules->size(), 4u);
  EXPECT_EQ((*rules)[0], (TextReplacementRule{"a", {}, "b", false}));
  EXPECT_EQ((*rules)[1], (TextReplacementRule{"c", {"d", "e"}, "f", true}));
  EXPECT_EQ((*rules)[2], (TextReplacementRule{"g", {"h"}, "i", false}));
  EXPECT_EQ((*rules)[3], (TextReplacementRule{"j", {}, "k", true}));
  EXPECT_EQ(deserialize_text_replacement_rule(R"([{"from":"\u0432\u044b","to":"\ud83d\ude00"}])")->at(0).to,
            "\U0001F600");
}

TEST(RuleReader, RefusalsNameTheFault) {
  struct Case {
    std::string json;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {R"({"from":"a"})", "invalid type: map, expected a sequence"},
      {R"([{"from":"a","to":"b","to":"c"}])", "duplicate field `to`"},
      {R"([{"to":"b"}])", "missing field `from`"},
      {R"([{"from":"a"}])", "missing field `to`"},
      {R"([[]])", "invalid length 0, expected struct TextReplacementRule with 4 elements"},
      {R"([["a", []]])", "invalid length 2, expected struct TextReplacementRule with 4 elements"},
      {R"([{"from":"a","to":"b","caseSensitive":"yes"}])", "invalid type: string \"yes\", expected a boolean"},
      {R"([{"from":1,"to":"b"}])", "invalid type: integer `1`, expected a string"},
      {R"([{"from":"a","to":"b","alternatives":"c"}])", "invalid type: string \"c\", expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct TextReplacementRule"},
      {R"([{"from":"a","to":"b"}] x)", "trailing characters"},
      {R"([{"from":"a","to":"b"})", "EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    const auto r = deserialize_text_replacement_rule(c.json);
    // Stops the test on an unexpected success, because error() is read next.
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos);
  }
  // An unknown member is skipped however deep it is nested.
  const std::string deep =
      "[{\"from\":\"a\",\"to\":\"b\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}]";
  EXPECT_TRUE(deserialize_text_replacement_rule(deep).has_value());
}

}  // namespace
}  // namespace murmia::settings
