// The shared reading rules, run over both sources with one small record description.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/record_reader.h"
#include "json/text_reader.h"
#include "json/value_source.h"

namespace murmia::json {
namespace {

// Runs JSON samples through one record description twice, as text and as a parsed tree, and
// compares what comes out. The field tables tie each key to a member, a reader and, where the
// member may be absent, a function that fills it in. from_text and from_value both end in
// read_record with sample_record, so a difference between their results comes from the source and
// not from the rules. outcome reduces a result to "ok" or its message for the case table, while
// the later tests look at the decoded values themselves.
enum class Mode { classic, soft, warm };

struct Inner {
  std::uint16_t shade = 0;
  bool operator==(const Inner&) const = default;
};

// The initialisers of flag and level differ on purpose from what sample_fields sets for absence
// (false against true, 0.0 against 0.5). Keep them different, or a test could not tell an absence
// function that ran from one that was never called.
struct Sample {
  std::string name;
  bool flag = false;
  std::uint32_t count = 0;
  float level = 0.0f;
  std::vector<std::string> tags;
  Mode mode = Mode::classic;
  Inner inner;
  nlohmann::json any;
};

// The position of a name here is the index read_mode uses, so this list and its modes array must
// change together. The order also shows in the message for an unknown variant, which lists the
// names as they stand here.
constexpr std::string_view mode_names[] = {"classic", "short", "soft", "warm"};

// Turns the index of the matched name into a Mode and passes a failure on unchanged, so the case
// table sees the message read_variant made. Two names may share one Mode: "short" has index 1 and
// modes[1] is classic, while "soft" has index 2 and gives soft.
Decoded<Mode> read_mode(Source& source) {
  auto index = read_variant(source, mode_names);
  if (!index) return decode_failure(std::move(index.error()));
  constexpr Mode modes[] = {Mode::classic, Mode::classic, Mode::soft, Mode::warm};
  // There is no range check, so this relies on an index within mode_names and on modes having as
  // many entries, four in both.
  return modes[*index];
}

// No absence function is given, so shade is required: the array form [] fails with length 0.
constexpr Field<Inner> inner_fields[] = {{"shade", member<&Inner::shade, read_u16>}};
// The last argument makes this record refuse unknown keys, as the case with `hue` shows.
// sample_record leaves it out, and there an unknown key such as "Name" is skipped.
constexpr RecordDescription<Inner> inner_record{"Inner", inner_fields, true};

// Gives the nested record the plain Source-to-value form that member<> takes as its reader.
Decoded<Inner> read_inner(Source& source) { return read_record(source, inner_record); }
Decoded<nlohmann::json> read_any(Source& source) { return source.take_value(); }

// The third entry runs when the member is absent; an empty one leaves the initialiser from Sample.
// name and count have none and are therefore required. Order matters twice: the array form fills
// members by position, so ["a",false,7] sets name, flag and count, and {} reports name, the first
// required member, rather than count.
constexpr Field<Sample> sample_fields[] = {
    {"name", member<&Sample::name, read_text>},
    {"flag", member<&Sample::flag, read_flag>, [](Sample& s) { s.flag = true; }},
    {"count", member<&Sample::count, read_u32>},
    {"level", member<&Sample::level, read_f32>, [](Sample& s) { s.level = 0.5f; }},
    {"tags", member<&Sample::tags, deserialize_text_list>, [](Sample&) {}},
    {"mode", member<&Sample::mode, read_mode>, [](Sample&) {}},
    {"inner", member<&Sample::inner, read_inner>, [](Sample&) {}},
    {"any", member<&Sample::any, read_any>, [](Sample&) {}},
};
constexpr RecordDescription<Sample> sample_record{"Sample", sample_fields};

Decoded<Sample> from_text(std::string_view text) {
  return decode_text(text, [](Source& s) { return read_record(s, sample_record); });
}

// Tree input: parsed by nlohmann, so repeated keys keep the last value and members come sorted.
Decoded<Sample> from_value(std::string_view text) {
  // parse throws on malformed text instead of returning a failure, so only well-formed input may
  // come here. The tree is declared before the source and so outlives it.
  const nlohmann::json value = nlohmann::json::parse(text);
  ValueSource source(value);
  return read_record(source, sample_record);
}

// The decoded values are dropped, so "ok" says only that reading succeeded.
std::string outcome(const Decoded<Sample>& result) { return result ? "ok" : result.error().message; }

// A null from_value leaves out the tree run, which is needed where the input is not valid JSON and
// no tree can be built.
struct RecordCase {
  const char* name;
  const char* input;
  const char* from_text;   // message with position, or "ok"
  const char* from_value;  // message without position, or "ok"
};

// Text columns count from 1. A wrong scalar is mostly reported at its last character: in the "u32
// one past" case the digits fill columns 21 to 30, giving 30. A sequence in place of text is
// reported at its opening bracket, column 9. For ["a"] the length is 2 because name is read, flag
// is filled in by its absence function, and count at index 2 has none. With nine elements the text
// stops at the ninth, column 44, while the tree can state the whole length.
const RecordCase cases[] = {
    {"object form", R"({"name":"a","count":1})", "ok", "ok"},
    {"array form with absent values", R"(["a",false,7])", "ok", "ok"},
    {"empty object", "{}", "missing field `name` at line 1 column 2", "missing field `name`"},
    {"first absent required member in declaration order", R"({"flag":true})",
     "missing field `name` at line 1 column 13", "missing field `name`"},
    {"present fault before absent member", R"({"count":"9"})",
     "invalid type: string \"9\", expected u32 at line 1 column 12", "invalid type: string \"9\", expected u32"},
    {"u32 upper bound", R"({"name":"a","count":4294967295})", "ok", "ok"},
    {"u32 one past", R"({"name":"a","count":4294967296})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 30",
     "invalid value: integer `4294967296`, expected u32"},
    {"u32 negative", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22",
     "invalid value: integer `-1`, expected u32"},
    {"u32 whole float", R"({"name":"a","count":9.0})",
     "invalid type: floating point `9.0`, expected u32 at line 1 column 23",
     "invalid type: floating point `9.0`, expected u32"},
    {"u32 exponent", R"({"name":"a","count":1e3})",
     "invalid type: floating point `1000.0`, expected u32 at line 1 column 23",
     "invalid type: floating point `1000.0`, expected u32"},
    {"flag given 1", R"({"name":"a","count":1,"flag":1})",
     "invalid type: integer `1`, expected a boolean at line 1 column 30",
     "invalid type: integer `1`, expected a boolean"},
    {"flag given text", R"({"name":"a","count":1,"flag":"true"})",
     "invalid type: string \"true\", expected a boolean at line 1 column 35",
     "invalid type: string \"true\", expected a boolean"},
    {"f32 given null", R"({"name":"a","count":1,"level":null})", "invalid type: null, expected f32 at line 1 column 34",
     "invalid type: null, expected f32"},
    {"text given a sequence", R"({"name":["a"],"count":1})",
     "invalid type: sequence, expected a string at line 1 column 9", "invalid type: sequence, expected a string"},
    {"list given null", R"({"name":"a","count":1,"tags":null})",
     "invalid type: null, expected a sequence at line 1 column 33", "invalid type: null, expected a sequence"},
    {"list element not text", R"({"name":"a","count":1,"tags":["x",2]})",
     "invalid type: integer `2`, expected a string at line 1 column 35",
     "invalid type: integer `2`, expected a string"},
    {"record of another kind", "5", "invalid type: integer `5`, expected struct Sample at line 1 column 1",
     "invalid type: integer `5`, expected struct Sample"},
    {"array too short", R"(["a"])", "invalid length 2, expected struct Sample with 8 elements at line 1 column 5",
     "invalid length 2, expected struct Sample with 8 elements"},
    {"array too long", R"(["a",true,1,0.5,[],"soft",{"shade":1},null,9])", "trailing characters at line 1 column 44",
     "invalid length 9, expected fewer elements in array"},
    {"inner record too short", R"({"name":"a","count":1,"inner":[]})",
     "invalid length 0, expected struct Inner with 1 element at line 1 column 32",
     "invalid length 0, expected struct Inner with 1 element"},
    {"refused unknown field", R"({"name":"a","count":1,"inner":{"shade":1,"hue":2}})",
     "unknown field `hue`, expected `shade` at line 1 column 46", "unknown field `hue`, expected `shade`"},
    {"skipped unknown field", R"({"Name":{"deep":[1,{"x":null}]},"name":"a","count":1})", "ok", "ok"},
    {"malformed skipped value", R"({"x":[1,],"name":"a","count":1})", "trailing comma at line 1 column 9", nullptr},
    {"variant by name", R"({"name":"a","count":1,"mode":"soft"})", "ok", "ok"},
    {"variant old name", R"({"name":"a","count":1,"mode":"short"})", "ok", "ok"},
    {"variant as map with null", R"({"name":"a","count":1,"mode":{"warm":null}})", "ok", "ok"},
    {"variant map content not unit", R"({"name":"a","count":1,"mode":{"warm":1}})",
     "invalid type: integer `1`, expected unit at line 1 column 38", "invalid type: integer `1`, expected unit"},
    {"unknown variant before its content", R"({"name":"a","count":1,"mode":{"loud":1}})",
     "unknown variant `loud`, expected one of `classic`, `short`, `soft`, `warm` at line 1 column 36",
     "unknown variant `loud`, expected one of `classic`, `short`, `soft`, `warm`"},
    {"variant empty map", R"({"name":"a","count":1,"mode":{}})", "expected value at line 1 column 31",
     "invalid value: map, expected map with a single key"},
    {"variant map of two", R"({"name":"a","count":1,"mode":{"soft":null,"warm":null}})",
     "expected value at line 1 column 42", "invalid value: map, expected map with a single key"},
    {"variant null", R"({"name":"a","count":1,"mode":null})", "expected value at line 1 column 30",
     "invalid type: null, expected string or map"},
    {"variant number", R"({"name":"a","count":1,"mode":3})", "expected value at line 1 column 30",
     "invalid type: integer `3`, expected string or map"},
};

TEST(RecordReader, MessagesOverTextAndValue) {
  for (const RecordCase& c : cases) {
    // The messages are alike across many rows, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(from_text(c.input)), c.from_text);
    if (c.from_value != nullptr) {
      EXPECT_EQ(outcome(from_value(c.input)), c.from_value);
    }
  }
}

TEST(RecordReader, ValuesAndAbsentMembers) {
  // Only three positions are given, so level and the members after it take their absence values.
  // flag is given as false and must stay so, although its absence function would set true.
  auto sample = from_text(R"(["a",false,7])");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->name, "a");
  EXPECT_FALSE(sample->flag);
  EXPECT_EQ(sample->count, 7u);
  EXPECT_EQ(sample->level, 0.5f);  // value for absence
  // One input covers several conversions: an escaped letter, an integer read as a float, an older
  // variant name, and a nested record in array form. 600 does not fit in eight bits, so it also
  // shows that shade keeps its full width.
  auto full = from_value(R"({"name":"\u0041","count":1,"level":2,"mode":"short","inner":[600],"any":{"b":[1]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "A");
  // flag is not in the input and starts as false, so true can only come from its absence function.
  EXPECT_TRUE(full->flag);
  EXPECT_EQ(full->level, 2.0f);
  EXPECT_EQ(full->mode, Mode::classic);
  EXPECT_EQ(full->inner.shade, 600);
  EXPECT_EQ(full->any, nlohmann::json::parse(R"({"b":[1]})"));
}

TEST(RecordReader, FloatsBeyondSinglePrecisionBecomeInfinite) {
  // All inputs fit a double, so the narrowing to float decides the result. 1e39 lies above the
  // largest float, about 3.4028235e38, and becomes infinite; 1e-50 lies below the smallest
  // subnormal float, about 1.4e-45, and becomes 0.
  for (const auto& [input, expected] :
       {std::pair{"1e39", std::numeric_limits<float>::infinity()},
        std::pair{"-1e39", -std::numeric_limits<float>::infinity()}, std::pair{"3.4028235e38", 3.4028235e38f},
        std::pair{"1e-50", 0.0f}, std::pair{"0.1", 0.1f}, std::pair{"-2.5E+1", -25.0f}}) {
    SCOPED_TRACE(input);
    // The number is spliced in as written, so both sources start from the same digits.
    const std::string doc = std::string(R"({"name":"a","count":1,"level":)") + input + "}";
    auto text = from_text(doc);
    auto value = from_value(doc);
    ASSERT_TRUE(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(text->level, expected);
    EXPECT_EQ(value->level, expected);
  }
}

TEST(RecordReader, OrderOfVisitDecidesWhichFaultIsReported) {
  // Text reports the member written first; a tree yields members in byte order of their names.
  const char* doc = R"({"name":1,"count":"x"})";
  EXPECT_EQ(outcome(from_text(doc)), "invalid type: integer `1`, expected a string at line 1 column 9");
  // "count" sorts before "name", so the tree meets the text "x" before it reaches the integer.
  EXPECT_EQ(outcome(from_value(doc)), "invalid type: string \"x\", expected u32");
}

TEST(RecordReader, RepeatedMembers) {
  // Refused before the value is read, even when both values are equal; an unknown key may repeat.
  EXPECT_EQ(outcome(from_text(R"({"name":"a","name":"a","count":1})")), "duplicate field `name` at line 1 column 18");
  EXPECT_EQ(outcome(from_text(R"({"x":1,"x":2,"name":"a","count":1})")), "ok");
  // Keys are compared after their escapes are decoded, so the first key is already `name`. Column
  // 23 is the closing quote of the second one.
  EXPECT_EQ(outcome(from_text(R"({"n\u0061me":"a","name":"b","count":1})")),
            "duplicate field `name` at line 1 column 23");
  // The tree holds a single name by the time read_record runs, so there is no repeat left to
  // refuse.
  auto last_wins = from_value(R"({"name":"a","name":"b","count":1})");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(last_wins->name, "b");
}

TEST(RecordReader, BorrowedTreeIsLeftIntactAndConsumedTreeGivesUpItsTexts) {
  nlohmann::json value = nlohmann::json::parse(R"({"name":"keep","count":1})");
  ASSERT_TRUE(decode_value_arg(value, [](Source& s) { return read_record(s, sample_record); }));
  // This check must stand between the two reads: the second one needs the text still in the tree,
  // and afterwards the tree is not looked at again.
  EXPECT_EQ(value["name"], "keep");
  auto sample = decode_value(value, [](Source& s) { return read_record(s, sample_record); });
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->name, "keep");
}

}  // namespace
}  // namespace murmia::json
