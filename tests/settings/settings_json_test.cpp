/*
 * Checks how a settings record is turned into text, compact or indented, and into a JSON value.
 * The default record is compared whole with golden texts, and edited copies then cover what the
 * defaults lack, such as non-finite floats, empty lists and the largest sequence number. Each
 * record starts from default_app_settings(), so a changed default also changes the golden files.
 * The last test covers the reply wrapper, the error form and the helpers that append to a caller's
 * string.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_writer.h"
#include "settings/settings_json.h"
#include "settings_model/app_settings.h"
#include "support/temp_dir.h"

namespace murmia::settings {
namespace {

// The folder is derived from the path the compiler saw for this source, so the source tree must be
// present when the tests run. A relative path there would resolve against the working directory.
std::string golden(const char* name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "golden" / name;
  return murmia::testing::read_file(path);
}

// Prints through the project's own writer instead of dump(), so that the golden text also fixes
// how this writer lays out a value and formats its numbers.
std::string print_value(const nlohmann::json& value) {
  std::string out;
  murmia::json::JsonWriter writer(out, murmia::json::JsonWriter::Layout::indented);
  murmia::json::write_value(writer, value);
  return out;
}

TEST(SettingsJson, DefaultRecordMatchesGoldenTexts) {
  const AppSettings s = default_app_settings();
  EXPECT_EQ(serialize_app_settings(s), golden("default_settings_compact.json"));
  EXPECT_EQ(serialize_app_settings_pretty(s), golden("default_settings_pretty.json"));
  // nlohmann::json sorts object keys by name, while the direct serializers begin with "hotkey", so
  // the value needs a golden text of its own.
  EXPECT_EQ(print_value(settings_to_json_value(s)), golden("default_settings_value.json"));
  EXPECT_TRUE(serialize_app_settings(s).starts_with(R"({"hotkey":"Ctrl+Shift+Space","startWithWindows":false)"));
  EXPECT_TRUE(serialize_app_settings_pretty(s).starts_with("{\n  \"hotkey\""));
}

TEST(SettingsJson, LeftOutMembersNullsAndEmptyArrays) {
  AppSettings s = default_app_settings();
  s.hotkey = "Ctrl+\"Q\"";
  s.custom_model = "my/model";
  // 18446744073709551615 has to stay an integer all the way. Passing through a double would round
  // it to 18446744073709551616.
  s.write_seq = std::numeric_limits<std::uint64_t>::max();
  // JSON has no infinity or NaN. Both are expected as null, in the text and in the value alike.
  s.presets[0].gain.db = std::numeric_limits<float>::infinity();
  s.presets[0].rnnoise_mix = std::nanf("");
  ReplacementGroup custom;
  custom.id = "c";
  custom.name = "Custom";
  // This rule has no alternatives and its key is left out, while the next one has "d" and keeps
  // it. An unset preset ID is written as null instead of being left out.
  custom.rules.push_back(TextReplacementRule{"a", {}, "b", false});
  custom.rules.push_back(TextReplacementRule{"c", {"d"}, "e", true});
  s.text_replacements.groups.push_back(custom);
  s.compare_models.clear();

  const std::string compact = serialize_app_settings(s);
  EXPECT_NE(compact.find(R"("hotkey":"Ctrl+\"Q\"")"), std::string::npos);
  EXPECT_NE(compact.find(R"("customModel":"my/model")"), std::string::npos);
  EXPECT_NE(compact.find(R"("writeSeq":18446744073709551615})"), std::string::npos);
  EXPECT_NE(compact.find(R"("gain":{"db":null})"), std::string::npos);
  EXPECT_NE(compact.find(R"("rnnoiseMix":null})"), std::string::npos);
  EXPECT_NE(compact.find(R"("presetId":"russian-formal"})"), std::string::npos);  // system group: no rules key
  EXPECT_NE(compact.find(R"("presetId":null,"rules":[{"from":"a","to":"b","caseSensitive":false},)"
                         R"({"from":"c","alternatives":["d"],"to":"e","caseSensitive":true}]})"),
            std::string::npos);
  // Unlike a rule's alternatives, an empty model list keeps its key.
  EXPECT_NE(compact.find(R"("compareModels":[])"), std::string::npos);

  s.text_replacements.groups.clear();
  // An empty array stays on one line even in the indented layout.
  EXPECT_NE(serialize_app_settings_pretty(s).find("\"groups\": []\n"), std::string::npos);

  const nlohmann::json value = settings_to_json_value(s);
  EXPECT_TRUE(value["presets"][0]["gain"]["db"].is_null());
  EXPECT_TRUE(value["presets"][0]["rnnoiseMix"].is_null());
  EXPECT_EQ(value["writeSeq"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // Counts the top-level members, so adding one to the value or dropping one has to be matched
  // here.
  EXPECT_EQ(value.size(), 30u);
}

TEST(SettingsJson, FloatsWidenExactlyInTheValue) {
  AppSettings s = default_app_settings();
  s.presets[0].gain.db = 0.1f;
  // 2000 is far beyond the 200 Hz that validation allows, yet it is written as it stands:
  // serializing does not check ranges. A whole number keeps its ".0".
  s.mic_tune.highpass_hz = 2000.0f;
  const std::string compact = serialize_app_settings(s);
  EXPECT_NE(compact.find(R"("gain":{"db":0.1})"), std::string::npos);
  EXPECT_NE(compact.find(R"("highpassHz":2000.0)"), std::string::npos);
  const nlohmann::json value = settings_to_json_value(s);
  // The text uses the shortest digits that identify the float, "0.1". The value holds the float
  // widened to a double, whose shortest digits are 0.10000000149011612.
  EXPECT_EQ(value["presets"][0]["gain"]["db"].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(murmia::json::f64_text(value["presets"][0]["gain"]["db"].get<double>()), "0.10000000149011612");
}

TEST(SettingsJson, ReplyAndSharedForms) {
  EXPECT_EQ(serialize_settings_reply(default_app_settings()).value(), golden("default_settings_compact.json"));
  // A failed result passes through the reply serializer as an error, and no settings text is
  // produced.
  const auto rejected = serialize_settings_reply(std::unexpected(validation_failed("model required")));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(serialize_error_code(rejected.error()),
            nlohmann::json::parse(R"({"code":"RequestValidationFailed","detail":"model required"})"));
  std::string out;
  serialize_string_list({"a", "b\"c"}, out);
  // The helpers append to the string and add no separator of their own, so the caller places the
  // comma.
  out += ',';
  serialize_f32_entry("gain", 1e13f, out);
  EXPECT_EQ(out, R"(["a","b\"c"],"gain":1e+13)");
}

}  // namespace
}  // namespace murmia::settings
