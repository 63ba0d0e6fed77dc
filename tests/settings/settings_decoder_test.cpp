// The settings readers over their inputs: the text of "settings.json" (document order, positions) and value trees
// (byte order, no positions). Every row runs over both inputs where both can hold the document.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/text_reader.h"
#include "json/value_source.h"
#include "settings_model/app_settings.h"
#include "settings/settings_decoder.h"
#include "settings/settings_json.h"
#include "text_replacements/replacement_rules.h"

namespace murmia::settings {
namespace {

using nlohmann::json;

// A reader of one record, run over text (with the trailing-whitespace check) and over a borrowed and a consumed
// value tree; each gives the decode error's message or "" on success.
struct ReaderUnderTest {
  std::function<std::string(std::string_view)> text;
  std::function<std::string(const json&)> value;
};

// Wraps a read function in two closures that give only a message, so readers of different record
// types fit in one table. T is deduced from the function pointer and need not be named. The
// decoded record itself is dropped: the closures show acceptance or the message, while decoded
// values are checked in the separate tests further down.
template <class T>
ReaderUnderTest reader(Decoded<T> (*read)(Source&)) {
  return ReaderUnderTest{[read](std::string_view text) {
                           auto out = murmia::json::decode_text(text, [read](Source& s) { return read(s); });
                           return out ? std::string() : out.error().message;
                         },
                         [read](const json& value) {
                           murmia::json::ValueSource borrowed(value);
                           auto a = read(borrowed);
                           json copy = value;
                           murmia::json::ValueSource consumed(copy);
                           auto b = read(consumed);
                           const std::string ma = a ? std::string() : a.error().message;
                           const std::string mb = b ? std::string() : b.error().message;
                           // A disagreement between the two runs becomes a text of its own that
                           // equals no row's message, so the comparison in the test fails and
                           // shows both messages.
                           return ma == mb ? ma : "borrowed and consumed differ: " + ma + " / " + mb;
                         }};
}

// Maps the short names used in Row::reader to readers. The table is a function-local static, built
// on the first call and then shared, so it does not depend on the order in which globals are
// initialised.
const std::map<std::string, ReaderUnderTest>& readers() {
  static const std::map<std::string, ReaderUnderTest> table{
      {"settings", reader(read_app_settings)},
      {"retry", reader(read_retry_settings)},
      {"silence", reader(read_silence_compression)},
      {"mic", reader(read_mic_tune)},
      {"accent", reader(read_accent_color)},
      {"cue", reader(read_cue_preset)},
      {"provider", reader(read_transcription_provider)},
      {"presets", reader(read_dsp_presets)},
      {"slots", reader(read_filter_slots)},
      {"kind", reader(read_filter_kind)},
      {"gain", reader(read_gain_config)},
      {"replacements", reader(read_text_replacements)},
  };
  return table;
}

// A complete, valid settings object to change one member of.
json base_settings() { return settings_to_json_value(default_app_settings()); }
// Sets one member of the valid record, adding it if the name is new, and gives the compact text.
// Everything else stays valid, so a fault in the result comes from this member:
// with("debugLogging", 1) can fail only on the flag.
std::string with(const std::string& key, const json& value) {
  json doc = base_settings();
  doc[key] = value;
  return doc.dump();
}
std::string without(std::initializer_list<const char*> keys) {
  json doc = base_settings();
  for (const char* key : keys) doc.erase(key);
  return doc.dump();
}
// Builds the record in its array form, cut or extended to length. 24 elements decode, since the
// last six members have values of their own, while 23 fail at position 23, firstRunComplete. With
// 4 elements the absent cuePreset at position 4 is filled in and inputDevice at position 5 fails,
// hence "invalid length 5". With 11, transcriptionProvider is filled in and customModel fails at
// 12, although the object form may leave it out.
std::string settings_array(std::size_t length) {
  json doc = base_settings();
  // The members by position, in declaration order.
  static const char* order[] = {"hotkey",
                                "startWithWindows",
                                "closeToTray",
                                "notifications",
                                "cuePreset",
                                "inputDevice",
                                "keepOriginalRecordings",
                                "theme",
                                "accentColor",
                                "language",
                                "model",
                                "transcriptionProvider",
                                "customModel",
                                "insertionMode",
                                "retention",
                                "storageLimit",
                                "retentionPolicyConfirmed",
                                "debugLogging",
                                "retry",
                                "textReplacements",
                                "silenceCompression",
                                "activePresetId",
                                "presets",
                                "firstRunComplete",
                                "configRevision",
                                "micTune",
                                "uiLanguage",
                                "autoUpdateEnabled",
                                "compareModels",
                                "writeSeq"};
  json array = json::array();
  // A name that the default record does not write becomes null, which keeps later members at their
  // positions. From index 30 on the elements are surplus zeros, so a length of 31 has exactly one
  // too many.
  for (std::size_t i = 0; i < length; ++i) array.push_back(i < 30 ? doc.value(order[i], json()) : json(0));
  return array.dump();
}
// Gives a list holding one preset in array form, because the presets reader expects a sequence.
// Nine elements are enough, as rnnoiseMix at position 9 may be absent; eight lack the limiter at
// position 8 and give "invalid length 8".
std::string preset_array(std::size_t length) {
  json preset = base_settings()["presets"][0];
  json array = json::array();
  static const char* order[] = {"id",         "name",     "order", "highPass", "gain",
                                "compressor", "expander", "gate",  "limiter",  "rnnoiseMix"};
  for (std::size_t i = 0; i < length; ++i) array.push_back(i < 10 ? preset[order[i]] : json(1.0));
  return json::array({array}).dump();
}
json preset_with(const std::string& key, const json& value) {
  json preset = base_settings()["presets"][0];
  if (value.is_discarded()) {
    preset.erase(key);
  } else {
    preset[key] = value;
  }
  return json::array({preset});
}
json preset_without(std::initializer_list<const char*> keys) {
  json preset = base_settings()["presets"][0];
  for (const char* key : keys) preset.erase(key);
  return json::array({preset});
}

// One document with its expected outcome for one reader. When both message fields are empty, the
// document must decode. A text_only row leaves message empty and states any fault in text_message,
// since there is no tree run to compare.
struct Row {
  // Also the source of the test's name, where characters other than letters and digits become
  // underscores. Names must still differ after that change, because GoogleTest refuses duplicate
  // parameter names.
  const char* name;
  // Must be a key of readers(); the lookup with at() throws std::out_of_range for another name.
  const char* reader;
  std::string document;
  // The value-tree message ("" = decodes); the text message is this plus " at line L column C".
  std::string message;
  // When set, the exact text message (its position pinned, or a text-only wording); ending in " column " it is
  // a prefix, for positions deep inside a generated document.
  std::string text_message = {};
  // Rows whose document a value tree cannot hold (repeated names, syntax faults) run over text only.
  bool text_only = false;
};

// Pinned columns mark where the reader stopped. In {"hotkey":"a","hotkey":"a"} the second name
// closes at column 22, so the duplicate is refused before its value is looked at. In the retry
// array of eight, column 36 is the surplus eighth element.
const std::vector<Row>& rows() {
  // Text and tree wordings differ in places, which is why some rows fill text_message. A surplus
  // array element is "trailing characters" in text, where reading stops at it, but "invalid length
  // 8, expected fewer elements in array" in a tree, whose elements can be counted. A name such as
  // a cue preset must begin as a string or an object in text, so null there gives "expected
  // value"; a tree names the type it found.
  static const std::vector<Row> table{
      // Shared rules, one row each.
      {"empty object names the first required member", "settings", "{}", "missing field `hotkey`",
       "missing field `hotkey` at line 1 column 2"},
      {"repeated member is refused before its value", "settings", R"({"hotkey":"a","hotkey":"a"})", "",
       "duplicate field `hotkey` at line 1 column 22", true},
      {"unknown member is skipped with any value", "settings", with("extra", json::parse(R"({"x":[1,{"y":null}]})")),
       ""},
      {"a key differing in case is unknown", "settings",
       [] {
         json d = base_settings();
         // The value is kept under the other spelling, so the only fault left is the missing exact
         // name; the unknown Hotkey is skipped without complaint.
         d["Hotkey"] = d["hotkey"];
         d.erase("hotkey");
         return d.dump();
       }(),
       "missing field `hotkey`"},
      {"faults of present members come before absent ones", "settings",
       [] {
         json d = base_settings();
         d.erase("theme");
         // theme is absent and hotkey has the wrong kind. Absences are reported only after the
         // members present have been read, so the expected message is the one about hotkey.
         d["hotkey"] = 5;
         return d.dump();
       }(),
       "invalid type: integer `5`, expected a string"},
      {"first absent in declaration order", "settings", without({"theme", "model"}), "missing field `theme`"},
      {"document neither object nor array", "settings", R"("text")",
       "invalid type: string \"text\", expected struct AppSettings",
       "invalid type: string \"text\", expected struct AppSettings at line 1 column 6"},
      {"null document", "settings", "null", "invalid type: null, expected struct AppSettings"},
      {"byte-order mark is not skipped", "settings", "\xEF\xBB\xBF{}", "", "expected value at line 1 column 1", true},
      {"only whitespace may follow", "silence", "{} x", "", "trailing characters at line 1 column 4", true},
      {"empty text", "settings", "", "", "EOF while parsing a value at line 1 column ", true},
      {"an unknown key given twice is skipped twice", "settings",
       R"({"x":1,"x":[2],)" + base_settings().dump().substr(1), "", "", true},
      {"deep value under an unknown key", "settings",
       [] {
         // The loop wraps the array 300 times, giving 301 levels that must be skipped without a
         // refusal. json::array is spelled out because plain braces around a single json value can
         // be taken as a copy instead of a new array.
         json deep = json::array();
         for (int i = 0; i < 300; ++i) deep = json::array({deep});
         return with("extra", deep);
       }(),
       ""},
      {"malformed value under an unknown key", "settings", R"({"extra":[1,],"hotkey":"a"})", "",
       "trailing comma at line 1 column 13", true},
      {"null never stands for an absent record", "settings", with("accentColor", nullptr),
       "invalid type: null, expected struct AccentColor"},
      {"name form null", "settings", with("cuePreset", nullptr), "invalid type: null, expected string or map",
       "expected value at line 1 column "},
      // The settings record.
      {"only the seventeen required members", "settings",
       without({"cuePreset", "accentColor", "transcriptionProvider", "customModel", "retentionPolicyConfirmed",
                "textReplacements", "silenceCompression", "configRevision", "micTune", "uiLanguage",
                "autoUpdateEnabled", "compareModels", "writeSeq"}),
       ""},
      {"custom model null", "settings", with("customModel", nullptr), ""},
      {"custom model of another kind", "settings", with("customModel", 5),
       "invalid type: integer `5`, expected a string"},
      {"cue preset short", "settings", with("cuePreset", "short"), ""},
      {"cue preset in another case", "settings", with("cuePreset", "Soft"),
       "unknown variant `Soft`, expected one of `classic`, `short`, `soft`, `warm`"},
      {"provider in another case", "settings", with("transcriptionProvider", "OpenAI"),
       "unknown variant `OpenAI`, expected `openrouter` or `openai`"},
      {"revision as a floating number", "settings", with("configRevision", 9.0),
       "invalid type: floating point `9.0`, expected u32"},
      {"write sequence negative", "settings", with("writeSeq", -1), "invalid value: integer `-1`, expected u64"},
      {"write sequence at the largest value", "settings", with("writeSeq", 18446744073709551615ull), ""},
      {"flag given 1", "settings", with("debugLogging", 1), "invalid type: integer `1`, expected a boolean"},
      {"flag given text", "settings", with("debugLogging", "true"),
       "invalid type: string \"true\", expected a boolean"},
      {"array of 24 members", "settings", settings_array(24), ""},
      {"array of 23 members", "settings", settings_array(23),
       "invalid length 23, expected struct AppSettings with 30 elements"},
      {"array of 4 members skips the absent cue preset", "settings", settings_array(4),
       "invalid length 5, expected struct AppSettings with 30 elements"},
      {"array of 11 members stops at the custom model", "settings", settings_array(11),
       "invalid length 12, expected struct AppSettings with 30 elements"},
      {"empty array", "settings", "[]", "invalid length 0, expected struct AppSettings with 30 elements",
       "invalid length 0, expected struct AppSettings with 30 elements at line 1 column 2"},
      {"array of 31 members", "settings", settings_array(31), "invalid length 31, expected fewer elements in array",
       "trailing characters at line 1 column "},
      // Nested records.
      {"retry lacks its last member", "retry",
       R"({"automaticRetries":true,"additionalRetries":3,"connectTimeoutMs":8000,"requestTimeoutMs":20000,)"
       R"("initialRetryDelayMs":500,"maxRetryDelayMs":3000})",
       "missing field `totalOperationTimeoutMs`"},
      {"retry array of six", "retry", "[true,3,8000,20000,500,3000]",
       "invalid length 6, expected struct RetrySettings with 7 elements"},
      {"retry array of eight", "retry", "[true,3,8000,20000,500,3000,720000,1]",
       "invalid length 8, expected fewer elements in array", "trailing characters at line 1 column 36"},
      {"u32 at its largest", "retry", "[true,4294967295,8000,20000,500,3000,720000]", ""},
      {"u32 beyond its range", "retry", "[true,4294967296,8000,20000,500,3000,720000]",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 given text", "retry", R"([true,"3",8000,20000,500,3000,720000])",
       "invalid type: string \"3\", expected u32"},
      {"u64 given an exponent", "retry", "[true,3,8e3,20000,500,3000,720000]",
       "invalid type: floating point `8000.0`, expected u64"},
      {"silence compression refuses unknown names", "silence", R"({"punch":1})",
       "unknown field `punch`, expected `enabled` or `maxPauseMs`"},
      {"silence compression array of three", "silence", "[true,2000,1]",
       "invalid length 3, expected fewer elements in array", "trailing characters at line 1 column 12"},
      {"silence compression null member", "silence", R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {"mic tune skips unknown names", "mic", R"({"gainDb":1,"highpassHz":80,"denoise":0,"punch":18,"x":"y"})", ""},
      {"u8 beyond its range", "mic", R"({"gainDb":1,"highpassHz":80,"denoise":256,"punch":18})",
       "invalid value: integer `256`, expected u8"},
      {"mic tune null", "mic", "null", "invalid type: null, expected struct MicTune"},
      {"f32 refuses null", "mic", "[null,80,0,18]", "invalid type: null, expected f32"},
      {"accent as an array", "accent", R"(["sky",500])", ""},
      {"u16 given a floating number", "accent", R"({"family":"sky","shade":500.0})",
       "invalid type: floating point `500.0`, expected u16"},
      {"u16 beyond its range", "accent", R"({"family":"sky","shade":70000})",
       "invalid value: integer `70000`, expected u16"},
      // Name forms.
      {"name with null content", "cue", R"({"warm":null})", ""},
      {"name with other content", "cue", R"({"warm":1})", "invalid type: integer `1`, expected unit"},
      {"unknown name before content", "kind", R"({"bandPass":3})",
       "unknown variant `bandPass`, expected one of `highPass`, `rnnoise`, `gain`, `compressor`, `expander`, "
       "`gate`, `limiter`"},
      {"empty map as a name", "kind", "{}", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 2"},
      {"map of two names", "kind", R"({"gain":null,"gate":null})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 13"},
      {"number as a name", "kind", "3", "invalid type: integer `3`, expected string or map",
       "expected value at line 1 column 1"},
      {"array as a name", "kind", R"(["gain"])", "invalid type: sequence, expected string or map",
       "expected value at line 1 column 1"},
      // Presets.
      {"preset without rnnoise mix", "presets", preset_without({"rnnoiseMix"}).dump(), ""},
      {"rnnoise mix null", "presets", preset_with("rnnoiseMix", nullptr).dump(), "invalid type: null, expected f32"},
      {"preset array of nine", "presets", preset_array(9), ""},
      {"preset array of eight", "presets", preset_array(8),
       "invalid length 8, expected struct DspPreset with 10 elements"},
      {"preset array of eleven", "presets", preset_array(11), "invalid length 11, expected fewer elements in array",
       "trailing characters at line 1 column "},
      {"slot array of two", "slots", R"([["a","gain"]])",
       "invalid length 2, expected struct FilterSlot with 3 elements"},
      {"empty gain block", "gain", "[]", "invalid length 0, expected struct GainConfig with 1 element"},
      {"sample rate as text", "presets",
       preset_with("highPass", json::parse(R"({"cutoffHz":80,"sampleRate":"48000"})")).dump(),
       "invalid type: string \"48000\", expected f32"},
      {"lower-case member name is unknown", "presets",
       [] {
         json p = preset_without({"highPass"});
         p[0]["highpass"] = base_settings()["presets"][0]["highPass"];
         return p.dump();
       }(),
       "missing field `highPass`"},
      {"first absent block in declaration order", "presets", preset_without({"gain", "limiter"}).dump(),
       "missing field `gain`"},
      {"a faulty block before an absent id", "presets",
       [] {
         json p = preset_without({"id"});
         p[0]["gain"] = "loud";
         return p.dump();
       }(),
       "invalid type: string \"loud\", expected struct GainConfig"},
      {"preset list element of another kind", "presets", "[1]", "invalid type: integer `1`, expected struct DspPreset"},
      {"presets not a list", "presets", "{}", "invalid type: map, expected a sequence"},
      {"enabled slot given 1", "slots", R"([["a","gain",1]])", "invalid type: integer `1`, expected a boolean"},
      // Text replacements.
      {"groups and legacy rules together", "replacements", R"({"groups":[],"rules":[]})",
       "replacement groups and legacy rules cannot coexist"},
      {"groups with null rules", "replacements", R"({"groups":[],"rules":null})", ""},
      {"null groups with rules", "replacements", R"({"groups":null,"rules":[]})", ""},
      {"stored form refuses unknown names", "replacements", R"({"enabled":true,"x":1})",
       "unknown field `x`, expected one of `enabled`, `groups`, `rules`"},
      {"group refuses unknown names", "replacements", R"({"groups":[{"id":"a","enabled":true,"x":1}]})",
       "unknown field `x`, expected one of `id`, `name`, `enabled`, `presetId`, `rules`"},
      {"rule skips unknown names", "replacements", R"({"rules":[{"from":"a","to":"b","x":[1]}]})", ""},
      {"group without enabled", "replacements", R"({"groups":[{"id":"a"}]})", "missing field `enabled`"},
      {"group without id and enabled", "replacements", R"({"groups":[{"name":"a"}]})", "missing field `id`"},
      {"stored array of three", "replacements", "[true,null,null]", ""},
      {"stored empty array", "replacements", "[]", "invalid length 1, expected struct Stored with 3 elements"},
      {"stored array of one", "replacements", "[true]", "invalid length 1, expected struct Stored with 3 elements"},
      {"stored array of four", "replacements", "[true,[],null,0]", "invalid length 4, expected fewer elements in array",
       "trailing characters at line 1 column 15"},
      {"group array of three", "replacements", R"({"groups":[["a","n",true]]})", ""},
      {"group array of one", "replacements", R"({"groups":[["a"]]})",
       "invalid length 2, expected struct ReplacementGroup with 5 elements"},
      {"rule array of one", "replacements", R"({"rules":[["a"]]})",
       "invalid length 2, expected struct TextReplacementRule with 4 elements"},
      {"stored form null", "replacements", "null", "invalid type: null, expected struct Stored"},
      {"stored enabled null", "replacements", R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {"alternatives null", "replacements", R"({"rules":[{"from":"a","alternatives":null,"to":"b"}]})",
       "invalid type: null, expected a sequence"},
      {"group name null", "replacements", R"({"groups":[{"id":"a","name":null,"enabled":true}]})",
       "invalid type: null, expected a string"},
      {"group rules null", "replacements", R"({"groups":[{"id":"a","enabled":true,"rules":null}]})",
       "invalid type: null, expected a sequence"},
      {"repeated rule member", "replacements", R"({"rules":[{"from":"a","to":"b","to":"c"}]})", "",
       "duplicate field `to` at line 1 column 35", true},
  };
  return table;
}

// The row's name is its whole description in test listings.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class DecoderTable : public ::testing::TestWithParam<Row> {};

TEST_P(DecoderTable, GivesTheRecordOrTheExactMessageOverEachInput) {
  const Row& row = GetParam();
  const ReaderUnderTest& under_test = readers().at(row.reader);
  const std::string text_message = under_test.text(row.document);
  if (row.text_message.ends_with(" column ")) {
    // Positions deep inside a generated document are not worth pinning.
    EXPECT_EQ(text_message.substr(0, row.text_message.size()), row.text_message) << text_message;
  } else if (!row.text_message.empty()) {
    EXPECT_EQ(text_message, row.text_message);
  } else if (row.message.empty()) {
    EXPECT_EQ(text_message, "");
  } else {
    const std::string prefix = row.message + " at line 1 column ";
    EXPECT_EQ(text_message.substr(0, prefix.size()), prefix) << text_message;
  }
  if (!row.text_only) {
    // json::parse throws on a syntax fault and keeps only one of two equal names, so such
    // documents could not reach the reader as written. Tree messages have no position, so the
    // comparison is exact.
    EXPECT_EQ(under_test.value(json::parse(row.document)), row.message);
  }
}

// Makes one test per row, named after it: "u16 beyond its range" becomes u16_beyond_its_range.
// GoogleTest accepts only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Rows, DecoderTable, ::testing::ValuesIn(rows()), [](const auto& info) {
  std::string name;
  // The cast matters because std::isalnum is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// Of the 30 members 13 are left out, leaving the 17 required ones. An absent member must take the
// value its reader fixes for it; configRevision shows the difference, as it reads as 0 and not as
// the default record's number.
TEST(SettingsDecoder, AbsentMembersTakeTheirOwnValuesNotTheDefaultRecord) {
  json doc =
      json::parse(without({"cuePreset", "accentColor", "transcriptionProvider", "customModel",
                           "retentionPolicyConfirmed", "textReplacements", "silenceCompression", "configRevision",
                           "micTune", "uiLanguage", "autoUpdateEnabled", "compareModels", "writeSeq"}));
  // Three entry points, one over text and two over a tree, must agree. The braces form a
  // std::initializer_list, so the loop compiles only while the three return the same type.
  // ASSERT_TRUE leaves the whole test, so a failure at the first entry hides the later ones.
  for (auto decoded : {decode_settings_file_text(doc.dump()), deserialize_app_settings_arg(doc),
                       deserialize_app_settings_value(doc)}) {
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->cue_preset, CuePreset::classic);
    EXPECT_EQ(decoded->accent_color, default_accent_color());
    EXPECT_EQ(decoded->transcription_provider, TranscriptionProvider::openrouter);
    EXPECT_FALSE(decoded->custom_model);
    EXPECT_TRUE(decoded->retention_policy_confirmed);
    EXPECT_TRUE(decoded->auto_update_enabled);
    EXPECT_EQ(decoded->silence_compression, (SilenceCompressionSettings{true, 2000}));
    EXPECT_EQ(decoded->mic_tune, (MicTune{1.5f, 80.0f, 0, 18}));
    EXPECT_EQ(decoded->ui_language, "auto");
    EXPECT_EQ(decoded->config_revision, 0u);  // the default record holds 9
    EXPECT_EQ(decoded->write_seq, 0u);
    EXPECT_EQ(decoded->text_replacements, default_text_replacements());
    EXPECT_EQ(decoded->compare_models, default_compare_models());
  }
}

// Writes a record and reads it back through indented text and through a tree, comparing whole
// records. The changed fields cover different encodings: optional text, names for enums, floats,
// nested groups and a counter.
TEST(SettingsDecoder, WrittenRecordsReadBackAsTheSameRecord) {
  AppSettings settings = default_app_settings();
  settings.custom_model = "vendor/model";
  settings.cue_preset = CuePreset::warm;
  settings.transcription_provider = TranscriptionProvider::openai;
  // 0.1 has no exact binary form, so equality after reading back needs enough written digits to
  // select the same float again.
  settings.presets[0].rnnoise_mix = 0.1f;
  settings.mic_tune.gain_db = -3.25f;
  // The reader adds the system group when no group names its preset, so the record compares equal
  // only if it already holds such a group. Inserting in front keeps the existing groups, which
  // replacing the list would lose.
  settings.text_replacements.groups.insert(
      settings.text_replacements.groups.begin(),
      ReplacementGroup{"g1", "Mine", true, std::nullopt, {{"a", {"b", "c"}, "d", true}}});
  settings.write_seq = 42;
  auto from_pretty = decode_settings_file_text(serialize_app_settings_pretty(settings));
  ASSERT_TRUE(from_pretty) << from_pretty.error().message;
  EXPECT_EQ(*from_pretty, settings);
  auto from_tree = deserialize_app_settings_value(settings_to_json_value(settings));
  ASSERT_TRUE(from_tree) << from_tree.error().message;
  EXPECT_EQ(*from_tree, settings);
}

// Puts two faults in one record to show that the first one met is reported. A tree is walked with
// sorted keys, so debugLogging comes before theme; text is read as written.
TEST(SettingsDecoder, ValueTreesReportTheFirstFaultInByteOrderTextInDocumentOrder) {
  json doc = base_settings();
  doc["theme"] = 1;
  doc["debugLogging"] = "no";
  // nlohmann keeps keys sorted, so write the text by hand with `theme` first.
  std::string text = doc.dump();
  EXPECT_EQ(deserialize_app_settings_arg(doc).error().message, "invalid type: string \"no\", expected a boolean");
  json reordered = doc;
  reordered.erase("theme");
  // Drops the opening brace of the dump and puts a new one in front, with theme as the first
  // member. The faulty 1 then stands at column 10: one brace, seven characters of quoted name, a
  // colon, the number.
  text = R"({"theme":1,)" + reordered.dump().substr(1);
  auto from_text = decode_settings_file_text(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().message, "invalid type: integer `1`, expected a string at line 1 column 10");
}

// A number too large for a float is not refused: 1e39 lies beyond the largest float, about 3.4e38,
// and reads as infinity with its sign kept. The integer 2 is accepted for a float member, whereas
// integer members refuse 9.0. Tree and text must give the same result.
TEST(SettingsDecoder, NumbersReadAsSinglePrecisionWithInfinitiesBeyondRange) {
  for (auto [text, expected] :
       std::vector<std::pair<std::string, float>>{{"[2,80,0,18]", 2.0f},
                                                  {"[1e39,80,0,18]", std::numeric_limits<float>::infinity()},
                                                  {"[-1e39,80,0,18]", -std::numeric_limits<float>::infinity()}}) {
    auto mic = deserialize_mic_tune_arg(json::parse(text));
    ASSERT_TRUE(mic) << mic.error().message;
    EXPECT_EQ(mic->gain_db, expected) << text;
    auto from_text = murmia::json::decode_text(text, [](Source& s) { return read_mic_tune(s); });
    ASSERT_TRUE(from_text);
    EXPECT_EQ(from_text->gain_db, expected);
  }
  auto rates =
      deserialize_dsp_presets_arg(preset_with("highPass", json::parse(R"({"cutoffHz":0,"sampleRate":4.8e4})")));
  ASSERT_TRUE(rates) << rates.error().message;
  EXPECT_EQ((*rates)[0].high_pass.sample_rate, 48000.0f);
}

TEST(SettingsDecoder, NestedRecordsTakeTheirValuesWhenAbsent) {
  // Both members of this record have values of their own, so the empty object and even the empty
  // array decode, unlike the settings record, where position 0 is required.
  EXPECT_EQ(*deserialize_silence_compression_arg(json::object()), (SilenceCompressionSettings{true, 2000}));
  EXPECT_EQ(*deserialize_silence_compression_arg(json::array()), (SilenceCompressionSettings{true, 2000}));
  EXPECT_EQ(*deserialize_silence_compression_arg(json::parse(R"({"enabled":false})")),
            (SilenceCompressionSettings{false, 2000}));
  EXPECT_EQ(*deserialize_silence_compression_arg(json::parse("[true]")), (SilenceCompressionSettings{true, 2000}));
  auto preset = deserialize_dsp_presets_arg(json::parse(preset_array(9)));
  ASSERT_TRUE(preset);
  EXPECT_EQ((*preset)[0].rnnoise_mix, 1.0f);
  // A name may be a plain string or an object with that name as its only key and null as its
  // content. The second slot uses the object form, and the check below looks at that slot.
  auto kinds = deserialize_dsp_presets_arg(preset_with(
      "order",
      json::parse(
          R"([{"id":"a","kind":"highPass","enabled":true},{"id":"b","kind":{"highPass":null},"enabled":false}])")));
  ASSERT_TRUE(kinds) << kinds.error().message;
  EXPECT_EQ((*kinds)[0].order[1].kind, FilterKind::high_pass);
  // null gives an empty optional, while the empty array on the next line gives a list with no
  // groups. The two must stay apart: null groups may stand beside legacy rules, an empty list may
  // not.
  EXPECT_EQ(*deserialize_replacement_groups_arg(nullptr), std::nullopt);
  EXPECT_EQ(deserialize_replacement_groups(json::array())->value().size(), 0u);
  EXPECT_EQ(*deserialize_replacement_rules_arg(json::parse(R"([["a",[],"b"]])")),
            (std::vector<TextReplacementRule>{{"a", {}, "b", false}}));
  EXPECT_EQ(*deserialize_filter_kind_arg(json::parse(R"({"gate":null})")), FilterKind::gate);
  EXPECT_EQ(deserialize_gain_config(json::array({2}))->db, 2.0f);
  // "short" is an accepted name that reads as classic, so the name in the document and the
  // resulting value differ.
  EXPECT_EQ(*deserialize_cue_preset_arg("short"), CuePreset::classic);
  EXPECT_EQ(*deserialize_transcription_provider("openai"), TranscriptionProvider::openai);
}

TEST(SettingsDecoder, NormalizeInsertionModeRewritesOnlyTheOlderExactNames) {
  // The pairs give the name before and after. Matching is exact, so Clipboard with a capital
  // stays, and so does the empty string. The result unicode maps to itself, so a second run
  // changes nothing more.
  for (auto [before, after] : std::vector<std::pair<std::string, std::string>>{{"clipboard", "unicode"},
                                                                               {"sendinput", "unicode"},
                                                                               {"auto", "unicode"},
                                                                               {"Clipboard", "Clipboard"},
                                                                               {"unicode", "unicode"},
                                                                               {"", ""}}) {
    AppSettings settings = default_app_settings();
    settings.insertion_mode = before;
    normalize_insertion_mode(settings);
    EXPECT_EQ(settings.insertion_mode, after) << before;
  }
}

// The index of a name is its position in the array form, counted from 0. In the plain tables an
// unknown name gives the number of members, one past the last index: 30 for settings, 7 for retry,
// 3 for a filter slot. The silence compression table, whose reader refuses unknown names, gives a
// result that tests as false instead.
TEST(SettingsDecoder, NameTablesNeverFailAndCountOtherNamesAsIgnored) {
  EXPECT_EQ(app_settings_field_index("hotkey"), 0u);
  EXPECT_EQ(app_settings_field_index("writeSeq"), 29u);
  EXPECT_EQ(app_settings_field_index("Hotkey"), 30u);
  EXPECT_EQ(retry_settings_field_index("x"), 7u);
  EXPECT_EQ(mic_tune_field_index("punch"), 3u);
  EXPECT_EQ(dsp_preset_field_index("rnnoiseMix"), 9u);
  EXPECT_EQ(filter_slot_field_index("x"), 3u);
  EXPECT_EQ(gate_config_field_index("sampleRate"), 4u);
  EXPECT_FALSE(silence_compression_field_index("punch"));
  EXPECT_EQ(*visit_replacement_group_field("presetId"), 3u);
}

// ---- Text replacements: the stored form and the conversion of older flat rule lists.

TextReplacementSettings replacements(const json& stored) {
  // Decodes the same stored form from a tree and from its text and checks that they agree, so
  // callers cover both paths with one comparison. EXPECT is used because a failing ASSERT needs a
  // function that returns void.
  auto value = deserialize_text_replacements_arg(stored);
  EXPECT_TRUE(value) << value.error().message;
  auto text = murmia::json::decode_text(stored.dump(), [](Source& s) { return read_text_replacements(s); });
  EXPECT_TRUE(text);
  if (value && text) {
    EXPECT_EQ(*value, *text);
  }
  return value ? *value : TextReplacementSettings{};
}

json rules_json(const std::vector<TextReplacementRule>& rules) {
  json out = json::array();
  for (const auto& r : rules) {
    out.push_back(
        {{"from", r.from}, {"alternatives", r.alternatives}, {"to", r.to}, {"caseSensitive", r.case_sensitive}});
  }
  return out;
}

// Builds the system group as the reader is expected to give it. The flag tells the cases apart:
// true when a legacy list contained the preset's rules, false when the group was merely added.
ReplacementGroup system(bool enabled) {
  ReplacementGroup g = system_replacement_group();
  g.enabled = enabled;
  return g;
}

// A record with no group for the preset gets one, switched off and placed after the groups already
// there. An empty legacy list counts like an absent one and creates no custom group.
TEST(TextReplacementsDecoder, GroupsGetTheSystemGroupUnlessOneNamesThePreset) {
  EXPECT_EQ(replacements(json::object()), (TextReplacementSettings{false, {system(false)}}));
  EXPECT_EQ(replacements({{"enabled", true}, {"rules", json::array()}}),
            (TextReplacementSettings{true, {system(false)}}));
  EXPECT_EQ(replacements({{"groups", json::array()}}), (TextReplacementSettings{false, {system(false)}}));

  const ReplacementGroup own{"mine", "Preset copy", true, "russian-formal", {{"x", {}, "y", false}}};
  json with_preset = {{"groups", json::array({{{"id", "mine"},
                                               {"name", "Preset copy"},
                                               {"enabled", true},
                                               {"presetId", "russian-formal"},
                                               {"rules", json::array({{{"from", "x"}, {"to", "y"}}})}}})}};
  // presetId alone decides: this group has its own id and name and a single rule, yet no system
  // group is added. The rule left out alternatives and caseSensitive, which read as empty and
  // false.
  EXPECT_EQ(replacements(with_preset), (TextReplacementSettings{false, {own}}));

  // Another case in the preset id, or the system id without a preset id, does not count.
  json other_case = {{"groups", json::array({{{"id", "a"}, {"enabled", true}, {"presetId", "Russian-formal"}}})}};
  EXPECT_EQ(replacements(other_case).groups.size(), 2u);
  json same_id = {{"groups", json::array({{{"id", "system-russian-formal"}, {"enabled", true}}})}};
  const auto groups = replacements(same_id).groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1], system(false));
}

// The conversion looks for the preset's 16 rules as one unbroken run. Rules before it go into
// legacy-before, those after it into legacy-after, and the run itself becomes the enabled system
// group. Without a match the whole list becomes legacy-custom, followed by the system group
// switched off.
TEST(TextReplacementsDecoder, LegacyRuleListsBecomeGroupsAroundThePresetRun) {
  const auto preset = text_replacements::builtin_russian_formal_rules();
  // Stops the test before the edits below index into copies of the list, up to element 5, and
  // fixes the length that a full match must have.
  ASSERT_EQ(preset.size(), 16u);
  const TextReplacementRule a{"a", {}, "A", false}, b{"b", {"bb"}, "B", true}, c{"c", {}, "C", false};
  auto legacy = [](std::vector<TextReplacementRule> rules) {
    return json{{"enabled", true}, {"rules", rules_json(rules)}};
  };
  auto concat = [](std::initializer_list<std::vector<TextReplacementRule>> parts) {
    std::vector<TextReplacementRule> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto custom = [](const char* id, std::vector<TextReplacementRule> rules) {
    return ReplacementGroup{id, "Custom", true, std::nullopt, std::move(rules)};
  };

  // With nothing before or after the run, no empty legacy group may appear.
  EXPECT_EQ(replacements(legacy(preset)), (TextReplacementSettings{true, {system(true)}}));
  EXPECT_EQ(
      replacements(legacy(concat({{a, b}, preset, {c}}))),
      (TextReplacementSettings{true, {custom("legacy-before", {a, b}), system(true), custom("legacy-after", {c})}}));
  // The first run matches; a second run goes behind it.
  EXPECT_EQ(replacements(legacy(concat({preset, preset, {a}}))),
            (TextReplacementSettings{true, {system(true), custom("legacy-after", concat({preset, {a}}))}}));

  // A copy that differs anywhere is no match.
  std::vector<std::vector<TextReplacementRule>> near_copies;
  // The copies differ in one way at a time: a flag, the replacement text, an extra alternative,
  // two rules swapped, the last rule missing. Together they show that a match depends on the
  // rules' contents, their order and the full length.
  auto changed = preset;
  changed[3].case_sensitive = true;
  near_copies.push_back(changed);
  changed = preset;
  changed[5].to = "ваша";
  near_copies.push_back(changed);
  changed = preset;
  changed[0].alternatives.push_back("вы");
  near_copies.push_back(changed);
  changed = preset;
  std::swap(changed[1], changed[2]);
  near_copies.push_back(changed);
  changed = preset;
  changed.pop_back();
  near_copies.push_back(changed);
  for (const auto& copy : near_copies) {
    EXPECT_EQ(replacements(legacy(copy)),
              (TextReplacementSettings{true, {custom("legacy-custom", copy), system(false)}}));
  }
  // Limits are the validation's: a long list converts without complaint.
  std::vector<TextReplacementRule> many(101, a);
  // The list holds 101 copies of one rule, so this also shows that equal rules are not merged.
  // groups[0] is legacy-custom here, since no preset run is found.
  EXPECT_EQ(replacements(legacy(many)).groups[0].rules.size(), 101u);
}

}  // namespace
}  // namespace murmia::settings
