/*
 * Pins the exact text the JSON writer produces for floats, doubles, strings, containers and whole
 * value trees. Expected results are compared byte for byte, so a change in number style, escaping
 * or spacing shows up here. Single-precision text is also read back through the text reader, which
 * ties the two sides together: what the writer prints must give the same float again.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_writer.h"
#include "json/record_reader.h"
#include "json/text_reader.h"

namespace murmia::json {
namespace {

std::string f32(float value) {
  std::string out;
  append_f32_text(out, value);
  return out;
}

TEST(JsonWriter, SinglePrecisionTextForms) {
  // Plain digits run from 0.000001 to 1e12 here, with ".0" added to whole numbers; 1.5e-7 and 1e13
  // take an exponent. Negative zero keeps its sign, and infinities and NaN become null, as JSON
  // has no numbers for them.
  const std::pair<float, const char*> cases[] = {
      {80.0f, "80.0"},
      {1.5f, "1.5"},
      {0.000001f, "0.000001"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e13f, "1e+13"},
      {1.5e-7f, "1.5e-7"},
      {0.1f, "0.1"},
      {2000.0f, "2000.0"},
      {-0.8f, "-0.8"},
      {1e12f, "1000000000000.0"},
      {123456.7f, "123456.7"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(f32(value), expected);
  }
}

TEST(JsonWriter, SinglePrecisionTextReadsBackExactly) {
  // Every float of a spread of bit patterns survives writing and reading back.
  for (std::uint32_t bits = 0x00800000; bits < 0x7f000000; bits += 0x00a3f1b7) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    for (float signed_value : {value, -value}) {
      const std::string text = f32(signed_value);
      TextReader reader(text);
      auto back = read_f32(reader);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, signed_value) << text;
    }
  }
}

TEST(JsonWriter, DoubleTextForms) {
  // Widening 0.1f keeps its rounding error, and the text shows it instead of a tidy 0.1.
  EXPECT_EQ(f64_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(f64_text(1e15), "1000000000000000.0");
  EXPECT_EQ(f64_text(1e16), "1e+16");
  EXPECT_EQ(f64_text(0.00001), "0.00001");
  EXPECT_EQ(f64_text(0.000001), "1e-6");
}

TEST(JsonWriter, ShortExponentDoubleTextForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Unlike f64_text, this form goes over to an exponent at 0.00001 already and writes no plus
  // sign: 1e16, not 1e+16.
  const Case cases[] = {
      {0.0001, "0.0001"},   {0.00001, "1e-5"},
      {-1.5e-7, "-1.5e-7"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e300, "1.5e300"},
      {2, "2.0"},           {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},       {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter writer(out);
    writer.f64_short_exponent(c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // The slash, 0x7f and the two UTF-8 bytes pass through unescaped.
  append_json_string(out, std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xd0\xaf", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xd0\xaf\"");
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  for (auto layout : {JsonWriter::Layout::compact, JsonWriter::Layout::indented}) {
    std::string out;
    JsonWriter w(out, layout);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.u64(18446744073709551615ull);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.member("b", true);
    w.end_object();
    if (layout == JsonWriter::Layout::compact) {
      EXPECT_EQ(out, R"({"a":[18446744073709551615,{},[]],"b":true})");
    } else {
      // Empty containers stay on one line even when indented.
      EXPECT_EQ(out, "{\n  \"a\": [\n    18446744073709551615,\n    {},\n    []\n  ],\n  \"b\": true\n}");
    }
  }
}

TEST(JsonWriter, ValueTreePrintsKeysInByteOrder) {
  std::string out;
  JsonWriter w(out);
  // 'B' is 0x42 and 'a' is 0x61, so the capital comes first whatever the order in the source text.
  write_value(w, nlohmann::json::parse(R"({"b":1,"B":-2,"a":[0.5,null,"x"]})"));
  EXPECT_EQ(out, R"({"B":-2,"a":[0.5,null,"x"],"b":1})");
}

}  // namespace
}  // namespace murmia::json
