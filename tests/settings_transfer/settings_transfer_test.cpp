// The settings transfer document: export, import over the current settings, and the refusals.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings_json.h"
#include "settings_transfer/settings_transfer.h"
#include "support/deep_json.h"

namespace murmia::settings_transfer {
namespace {

using nlohmann::json;
using settings::AppSettings;
using settings::default_app_settings;

// Wraps a settings object in the envelope the importer expects. The json type keeps its keys
// sorted, so dump() writes format, settings, version and not the order shown here. Tests that pin
// a literal column number therefore spell out their text by hand.
std::string document(const json& settings_object) {
  return json{{"format", "murmia-settings"}, {"version", 1}, {"settings", settings_object}}.dump();
}

// The detail of a refused import.
std::string refusal(std::string_view text, const AppSettings& current = default_app_settings()) {
  auto parsed = parse_settings_file(text, current);
  // An accepted document yields a marker that matches no expected detail, so the comparison fails
  // readably instead of asking a successful result for its error.
  if (parsed) return "(accepted)";
  return parsed.error().detail();
}

// Gives known values to transferable members such as the hotkey and to local ones such as
// write_seq and first_run_complete, so a test can tell which members travel with an export and
// which stay behind.
AppSettings customised() {
  AppSettings s = default_app_settings();
  s.hotkey = "Ctrl+Alt+D";
  s.theme = "light";
  s.custom_model = "vendor/model";
  s.cue_preset = settings::CuePreset::soft;
  s.insertion_mode = "clipboard";
  s.retention = "30d";
  s.storage_limit = "5gb";
  // Neither 0.1 nor the 1e-6 below has an exact binary value, so these two show how the export
  // writes a float and whether it comes back unchanged.
  s.mic_tune.gain_db = 0.1f;
  s.presets[1].rnnoise_mix = 1e-6f;
  s.write_seq = 77;
  s.first_run_complete = true;
  // Goes in front of the built-in group, so the round trip also checks that the order of the
  // groups is kept.
  s.text_replacements.groups.insert(
      s.text_replacements.groups.begin(),
      settings::ReplacementGroup{"mine", "Mine", true, std::nullopt, {{"teh", {"hte"}, "the", false}}});
  return s;
}

TEST(SettingsTransfer, AnExportImportedBackGivesTheSameSettings) {
  const AppSettings original = customised();
  auto text = export_settings_document(original);
  ASSERT_TRUE(text);
  auto imported = parse_settings_file(*text, original);
  ASSERT_TRUE(imported) << error_code_name(imported.error().kind()) << ": " << imported.error().detail();
  AppSettings expected = original;
  // The sequence number is not exported and comes back as 0, even though the current record holds
  // 77.
  expected.write_seq = 0;
  // The insertion mode ends as unicode although both the exported record and the current one say
  // clipboard.
  expected.insertion_mode = "unicode";
  EXPECT_EQ(*imported, expected);

  // Onto another installation: its own retention, storage limit and local members stay.
  AppSettings other = default_app_settings();
  other.retention = "7d";
  other.storage_limit = "unlimited";
  other.config_revision = 9;
  other.first_run_complete = false;
  other.retention_policy_confirmed = false;
  auto elsewhere = parse_settings_file(*text, other);
  ASSERT_TRUE(elsewhere) << elsewhere.error().detail();
  // The document was made from a record with 30d and 5gb, and both members are among the exported
  // keys, so these two checks show that the receiving installation's values win over the file's.
  EXPECT_EQ(elsewhere->retention, "7d");
  EXPECT_EQ(elsewhere->storage_limit, "unlimited");
  EXPECT_FALSE(elsewhere->first_run_complete);
  EXPECT_FALSE(elsewhere->retention_policy_confirmed);
  // An ordinary member does come from the document, which proves that the import did more than
  // hand back the current record.
  EXPECT_EQ(elsewhere->hotkey, "Ctrl+Alt+D");
}

TEST(SettingsTransfer, TheExportListsTransferableKeysInByteOrderWithPlainNumbers) {
  auto object = build_export_object(customised());
  ASSERT_TRUE(object);
  std::vector<std::string> keys;
  // items() walks the object in its stored order, so the comparison below checks the order as well
  // as the set of keys.
  for (const auto& [key, value] : object->items()) keys.push_back(key);
  // Local members such as writeSeq and firstRunComplete must stay off this list. A new
  // transferable setting needs its key here at its place in byte order: retention comes before
  // retry because their fourth letters are e and r.
  EXPECT_EQ(keys, (std::vector<std::string>{"accentColor",
                                            "activePresetId",
                                            "autoUpdateEnabled",
                                            "closeToTray",
                                            "compareModels",
                                            "cuePreset",
                                            "customModel",
                                            "debugLogging",
                                            "hotkey",
                                            "inputDevice",
                                            "insertionMode",
                                            "keepOriginalRecordings",
                                            "language",
                                            "micTune",
                                            "model",
                                            "notifications",
                                            "presets",
                                            "retention",
                                            "retry",
                                            "silenceCompression",
                                            "startWithWindows",
                                            "storageLimit",
                                            "textReplacements",
                                            "theme",
                                            "transcriptionProvider",
                                            "uiLanguage"}));

  const std::string text = *export_settings_document(customised());
  // The envelope has a fixed order with version before settings, unlike the sorted keys inside it,
  // and is indented by two spaces a level.
  EXPECT_TRUE(
      text.starts_with("{\n  \"format\": \"murmia-settings\",\n  \"version\": 1,\n  \"settings\": {\n    "
                       "\"accentColor\": {\n      \"family\": "));
  // Nothing follows the closing brace, not even a line break.
  EXPECT_TRUE(text.ends_with("\n  }\n}"));
  // The float is widened to double before it is written, and the double equal to 0.1f has
  // 0.10000000149011612 as its shortest form.
  EXPECT_NE(text.find("\"gainDb\": 0.10000000149011612"), std::string::npos);
  // A whole number in a float member keeps its .0, so it still reads as a floating point value.
  EXPECT_NE(text.find("\"highpassHz\": 80.0"), std::string::npos);
  // The exponent is written as e-7, without the padding zero of e-07.
  EXPECT_NE(text.find("\"rnnoiseMix\": 9.999999974752427e-7"), std::string::npos);
  EXPECT_EQ(text.find("writeSeq"), std::string::npos);
}

TEST(SettingsTransfer, APartialDocumentChangesOnlyItsMembers) {
  AppSettings current = customised();
  auto imported = parse_settings_file(document({{"theme", "dark"}}), current);
  ASSERT_TRUE(imported) << error_code_name(imported.error().kind()) << ": " << imported.error().detail();
  AppSettings expected = current;
  expected.theme = "dark";
  // Both resets happen although the document mentions neither member: the sequence number goes
  // from 77 to 0 and the insertion mode from clipboard to unicode.
  expected.write_seq = 0;
  expected.insertion_mode = "unicode";
  EXPECT_EQ(*imported, expected);

  // Retention and storage limit stay with the current record, so even meaningless values for them
  // do not make the import fail.
  json doc = {{"retention", "bogus"}, {"storageLimit", "lots"}, {"theme", "light"}};
  imported = parse_settings_file(document(doc), current);
  ASSERT_TRUE(imported) << error_code_name(imported.error().kind()) << ": " << imported.error().detail();
  EXPECT_EQ(imported->retention, "30d");
  EXPECT_EQ(imported->storage_limit, "5gb");
}

TEST(SettingsTransfer, RefusedDocumentsNameTheirFault) {
  // Sets faults of the document apart from those found when the finished record is validated,
  // which come without this prefix.
  const std::string prefix = "Invalid Murmia settings file: ";
  const std::string valid = document({{"theme", "dark"}});
  struct Row {
    const char* name;
    std::string text;
    std::string detail;  // after the prefix
  };
  // Columns count from 1 and mark the last character read. In the version-as-text row the text up
  // to the colon after version takes 38 characters, so the three characters of the value end at
  // column 41; 1.0 is equally long and gives the same column. The text up to the colon after
  // gainDb takes 72, so 4e400 ends at column 77 and 0.4e400 at 79. Changing a row's text ahead of
  // its fault moves the column.
  const std::vector<Row> rows{
      {"format in another case", R"({"format":"Murmia-settings","version":1,"settings":{"theme":"dark"}})",
       "unsupported format or version"},
      {"version 2", R"({"format":"murmia-settings","version":2,"settings":{"theme":"dark"}})",
       "unsupported format or version"},
      {"version as text", R"({"format":"murmia-settings","version":"1","settings":{}})",
       "invalid type: string \"1\", expected u32 at line 1 column 41"},
      {"version 1.0", R"({"format":"murmia-settings","version":1.0,"settings":{}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 41"},
      {"settings as an array", R"({"format":"murmia-settings","version":1,"settings":[]})",
       "settings must be an object"},
      {"empty settings", R"({"format":"murmia-settings","version":1,"settings":{}})",
       "empty settings or unknown fields"},
      {"a local key", document({{"theme", "dark"}, {"writeSeq", 3}}), "empty settings or unknown fields"},
      {"another local key", document({{"firstRunComplete", true}}), "empty settings or unknown fields"},
      {"an extra top-level member", R"({"format":"murmia-settings","extra":1})",
       "unknown field `extra`, expected one of `format`, `version`, `settings` at line 1 column 35"},
      {"a repeated top-level member", R"({"format":"murmia-settings","format":"x"})",
       "duplicate field `format` at line 1 column 36"},
      {"a missing member", R"({"format":"murmia-settings","version":1})",
       "missing field `settings` at line 1 column 40"},
      {"a short array", R"(["murmia-settings",1])",
       "invalid length 2, expected struct SettingsFile with 3 elements at line 1 column 21"},
      {"neither object nor array", "5", "invalid type: integer `5`, expected struct SettingsFile at line 1 column 1"},
      {"trailing text", valid + "x", "trailing characters at line 1 column " + std::to_string(valid.size() + 1)},
      {"a mark after a blank", " \xEF\xBB\xBF" + valid, "expected value at line 1 column 2"},
      {"a partial retry object", document({{"retry", {{"automaticRetries", true}}}}),
       "missing field `additionalRetries`"},
      {"an unknown cue", document({{"cuePreset", "loud"}}),
       "unknown variant `loud`, expected one of `classic`, `short`, `soft`, `warm`"},
      {"a gain beyond every float",
       R"({"format":"murmia-settings","version":1,"settings":{"micTune":{"gainDb":4e400}}})",
       "number out of range at line 1 column 77"},
      {"a gain beyond every float, first digit after the point",
       R"({"format":"murmia-settings","version":1,"settings":{"micTune":{"gainDb":0.4e400}}})",
       "number out of range at line 1 column 79"},
      {"a negative one", R"({"format":"murmia-settings","version":1,"settings":{"micTune":{"gainDb":-0.9e999}}})",
       "number out of range at line 1 column 80"},
  };
  // The row's name is streamed because all rows share this one check. Note that a local key is
  // refused even beside a valid member, so such a document is not imported in part.
  for (const auto& row : rows) EXPECT_EQ(refusal(row.text), prefix + row.detail) << row.name;
}

TEST(SettingsTransfer, NumbersAreReadByTheirKindFromTheDigits) {
  const std::string text = R"({"format":"murmia-settings","version":1,"settings":{"micTune":)"
                           R"({"gainDb":1.000000059604644775390625000001,"highpassHz":80,"denoise":-0,"punch":-0}}})";
  auto imported = parse_settings_file(text, default_app_settings());
  ASSERT_TRUE(imported) << imported.error().detail();
  // 1.000000059604644775390625 lies exactly halfway between 1 and the next float, and the digits
  // after it tip the value upwards. Going through double would drop that last 1, leave a tie and
  // round to 1.0, so the expected value shows that the float is made straight from the digits.
  EXPECT_EQ(imported->mic_tune.gain_db, 1.00000011920928955078125f);
  // The integer members accept -0 and read it as plain 0.
  EXPECT_EQ(imported->mic_tune.denoise, 0);
  EXPECT_EQ(imported->mic_tune.punch, 0);
}

TEST(SettingsTransfer, SizeByteOrderMarksAndNesting) {
  const std::string bom = "\xEF\xBB\xBF";
  std::string doc = document({{"theme", "dark"}});
  // More than one leading mark is skipped, whereas the refusal table shows that a mark after a
  // blank is not.
  EXPECT_TRUE(parse_settings_file(bom + bom + doc, default_app_settings()));

  // Exactly 1 MiB passes the size check, one byte more does not, even in a leading mark.
  std::string padded = doc + std::string(max_settings_file_bytes - doc.size(), ' ');
  // The filler is trailing blanks, which the reader allows, so the size is all that is being
  // tested.
  EXPECT_TRUE(parse_settings_file(padded, default_app_settings()));
  // Three bytes of mark replace two bytes of text, which makes the whole one byte too long. The
  // cut also takes away the opening brace and quote, yet the size is reported, so the size check
  // has to come before the reading.
  EXPECT_EQ(refusal(bom + padded.substr(2)), "Invalid Murmia settings file: file exceeds 1 MiB");
  EXPECT_EQ(refusal(padded + " "), "Invalid Murmia settings file: file exceeds 1 MiB");

  // The document's own object is the first of 127 levels; an unknown member is refused only after reading.
  auto nested = [](int levels) {
    // The document object and the settings object take up two levels, so nested(127) adds 125
    // arrays.
    return R"({"format":"murmia-settings","version":1,"settings":{"theme":"dark","x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  EXPECT_EQ(refusal(nested(127)), "Invalid Murmia settings file: empty settings or unknown fields");
  const std::string deep = refusal(nested(128));
  // Just the start is compared, which leaves the exact column open.
  EXPECT_TRUE(deep.starts_with("Invalid Murmia settings file: recursion limit exceeded at line 1 column ")) << deep;
  // Far deeper: refused at the limit, or by the size check where the text cannot hold that depth.
  for (const std::size_t depth : murmia::testing::deep_json_depths) {
    // The text is 2 × depth + 69 characters long, so from depth 524254 on it passes 1 MiB and the
    // size check answers first.
    const std::string text = nested(static_cast<int>(depth));
    const std::string refused = refusal(text);
    if (text.size() > max_settings_file_bytes) {
      EXPECT_EQ(refused, "Invalid Murmia settings file: file exceeds 1 MiB") << depth;
    } else {
      EXPECT_TRUE(refused.starts_with("Invalid Murmia settings file: recursion limit exceeded at line 1 column "))
          << depth << ": " << refused;
    }
  }
}

TEST(SettingsTransfer, TheImportedRecordIsValidatedAndItsHotkeyParsed) {
  // The value pink reads well enough as a string and fails later, when the finished record is
  // validated.
  auto bad_theme = parse_settings_file(document({{"theme", "pink"}}), default_app_settings());
  ASSERT_FALSE(bad_theme);
  EXPECT_EQ(bad_theme.error().kind(), ErrorKind::RequestValidationFailed);
  EXPECT_FALSE(bad_theme.error().detail().starts_with("Invalid Murmia settings file"));

  // A hotkey that cannot be parsed has an error kind of its own, apart from the general validation
  // failure.
  auto bad_hotkey = parse_settings_file(document({{"hotkey", "Ctrl+Nothing"}}), default_app_settings());
  ASSERT_FALSE(bad_hotkey);
  EXPECT_EQ(bad_hotkey.error().kind(), ErrorKind::HotkeyFailed);
  EXPECT_FALSE(bad_hotkey.error().detail().empty());
}

TEST(SettingsTransfer, TheArrayFormIsAcceptedLikeTheObjectForm) {
  // The elements are read by position as format, version and settings, and a shorter array is
  // refused with the length it has.
  auto imported = parse_settings_file(R"(["murmia-settings",1,{"theme":"dark"}])", customised());
  ASSERT_TRUE(imported) << error_code_name(imported.error().kind()) << ": " << imported.error().detail();
  EXPECT_EQ(imported->theme, "dark");
}

}  // namespace
}  // namespace murmia::settings_transfer
