/*
 * Checks which settings are accepted and which message a refused record gets. A table applies one
 * edit at a time to a fresh default record, and the full validation must answer with "ok" or the
 * exact text of the first failed check. Rows that break two rules at once fix the order: retry
 * limits, then microphone tuning, then the checks on the rest of the record. Two further tests
 * call the partial checks alone and convert storage limits to bytes.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "settings_model/app_settings.h"
#include "settings/settings_validation.h"

namespace murmia::settings {
namespace {

// Folds a result into one string, so accepted and refused rows can share a single comparison. The
// kind is checked with EXPECT because the ASSERT macros return without a value and do not compile
// in a function that returns a string.
std::string outcome(const Result<void>& result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().kind(), ErrorKind::RequestValidationFailed);
  return result.error().detail();
}

// Leaves the preset ID unset, which makes the group a custom one that counts towards the limit of
// 20. With an empty rule list it is valid as built, so a row has to spoil only the part it is
// about.
ReplacementGroup custom_group(std::string id, std::string name = "Group") {
  ReplacementGroup group;
  group.id = std::move(id);
  group.name = std::move(name);
  group.enabled = true;
  return group;
}

// Counts units, not bytes: 80 times "я" is 160 bytes of UTF-8 but 80 characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The edit runs on a default record that is valid before it. The expected text is "ok" or the
// complete message, so rewording a message means changing its rows.
struct Case {
  const char* name;
  std::function<void(AppSettings&)> change;
  const char* expected;
};

// Used with both signs, once in a gain and once in an expander's make-up gain; either makes the
// DSP configuration invalid.
const float inf = std::numeric_limits<float>::infinity();

// Many rows sit just past a limit, such as 7999 for a floor of 8000 or 201 for a ceiling of 200.
// Preset IDs are trimmed only for the emptiness check: a single space counts as empty, yet
// "stt-optimized" with a trailing space differs from the ID without it. A storage limit may carry
// one plus sign but needs lower-case units. Group names are measured in characters, so 80 Cyrillic
// letters fit, and a no-break space alone counts as blank.
const Case cases[] = {
    {"defaults", [](AppSettings&) {}, "ok"},
    // Retry limits come first.
    {"six retries", [](AppSettings& s) { s.retry.additional_retries = 6; }, "additional retries must be 0-5"},
    {"connect timeout 7999", [](AppSettings& s) { s.retry.connect_timeout_ms = 7999; },
     "connect timeout must be at least 8000ms"},
    {"request timeout 4999", [](AppSettings& s) { s.retry.request_timeout_ms = 4999; },
     "request timeout must be at least 5000ms"},
    {"total below request", [](AppSettings& s) { s.retry.total_operation_timeout_ms = 19999; },
     "total timeout must exceed request timeout"},
    {"total equal to request passes",
     [](AppSettings& s) {
       // Equal timeouts pass, since only a total below the request timeout is refused. 60000 also
       // just meets the 60-second floor.
       s.retry.request_timeout_ms = 60000;
       s.retry.total_operation_timeout_ms = 60000;
     },
     "ok"},
    {"total 59999 after the comparison passed",
     [](AppSettings& s) {
       // With the request timeout at its own floor of 5000, a total of 59999 gets past the
       // comparison and misses the 60-second floor by one millisecond. The earlier row with 19999
       // breaks both rules, and there the comparison answers first.
       s.retry.request_timeout_ms = 5000;
       s.retry.total_operation_timeout_ms = 59999;
     },
     "total timeout must be at least 60s"},
    {"retry before tuning",
     [](AppSettings& s) {
       // 9 retries and a gain of 99 dB are both out of range; the message shows that the retry
       // limits are checked first.
       s.retry.additional_retries = 9;
       s.mic_tune.gain_db = 99;
     },
     "additional retries must be 0-5"},
    // Then the tuning.
    {"gain NaN", [](AppSettings& s) { s.mic_tune.gain_db = std::nanf(""); }, "gain must be between -12 and 18 dB"},
    {"high-pass 201", [](AppSettings& s) { s.mic_tune.highpass_hz = 201; }, "high-pass must be 20-200 Hz"},
    {"punch 101", [](AppSettings& s) { s.mic_tune.punch = 101; }, "denoise and punch must be 0-100"},
    {"tuning before record checks",
     [](AppSettings& s) {
       // Both values are out of range, 200 above 100 and 1 below 500, and the tuning answers
       // before the record checks start.
       s.mic_tune.denoise = 200;
       s.silence_compression.max_pause_ms = 1;
     },
     "denoise and punch must be 0-100"},
    // Record checks in order.
    {"pause 499 while disabled",
     [](AppSettings& s) {
       // Switching the compression off does not exempt its values: the pause is checked either
       // way, and 499 is one below the minimum.
       s.silence_compression.enabled = false;
       s.silence_compression.max_pause_ms = 499;
     },
     "retained pause must be 500-5000ms"},
    {"pause 5000", [](AppSettings& s) { s.silence_compression.max_pause_ms = 5000; }, "ok"},
    {"accent shade 450", [](AppSettings& s) { s.accent_color.shade = 450; }, "invalid accent color"},
    {"accent family capitalised", [](AppSettings& s) { s.accent_color.family = "Sky"; }, "invalid accent color"},
    {"accent rose-600",
     [](AppSettings& s) {
       // Family and shade must both be known, and the family is matched with its case: shade 450
       // and "Sky" are refused above.
       s.accent_color = {"rose", 600};
     },
     "ok"},
    {"theme capitalised", [](AppSettings& s) { s.theme = "Dark"; }, "invalid UI language or theme"},
    {"ui language ru", [](AppSettings& s) { s.ui_language = "ru"; }, "ok"},
    {"ui language de", [](AppSettings& s) { s.ui_language = "de"; }, "invalid UI language or theme"},
    {"zero gigabytes", [](AppSettings& s) { s.storage_limit = "0gb"; }, "invalid retention or storage limit"},
    {"500MB in capitals", [](AppSettings& s) { s.storage_limit = "500MB"; }, "invalid retention or storage limit"},
    {"plus five gigabytes", [](AppSettings& s) { s.storage_limit = "+5gb"; }, "ok"},
    {"two plus signs", [](AppSettings& s) { s.storage_limit = "++5gb"; }, "invalid retention or storage limit"},
    {"largest gigabytes", [](AppSettings& s) { s.storage_limit = "17179869183gb"; }, "ok"},
    {"gigabytes past the byte count", [](AppSettings& s) { s.storage_limit = "17179869184gb"; },
     "invalid retention or storage limit"},
    {"unlimited", [](AppSettings& s) { s.storage_limit = "unlimited"; }, "ok"},
    {"fourteen days", [](AppSettings& s) { s.retention = "14d"; }, "invalid retention or storage limit"},
    {"preset id a space", [](AppSettings& s) { s.presets[0].id = " "; }, "preset IDs must be nonempty and unique"},
    {"duplicate preset ids", [](AppSettings& s) { s.presets[0].id = "stt-optimized"; },
     "preset IDs must be nonempty and unique"},
    {"ids differing by a trailing space", [](AppSettings& s) { s.presets[0].id = "stt-optimized "; }, "ok"},
    {"infinite gain", [](AppSettings& s) { s.presets[1].gain.db = inf; }, "invalid DSP configuration"},
    {"infinite unused expander", [](AppSettings& s) { s.presets[0].expander.makeup_db = -inf; },
     "invalid DSP configuration"},
    {"gate close above open", [](AppSettings& s) { s.presets[0].gate.close_threshold_db = -30; },
     "invalid DSP configuration"},
    {"limiter threshold -61", [](AppSettings& s) { s.presets[0].limiter.threshold_db = -61; },
     "invalid DSP configuration"},
    {"sample rate 44100", [](AppSettings& s) { s.presets[1].gate.sample_rate = 44100; }, "invalid DSP configuration"},
    {"compressor ratio below 1", [](AppSettings& s) { s.presets[1].compressor.ratio = 0.9f; },
     "invalid DSP configuration"},
    {"rnnoise mix 1.01", [](AppSettings& s) { s.presets[1].rnnoise_mix = 1.01f; }, "invalid DSP configuration"},
    {"gate hold 60001", [](AppSettings& s) { s.presets[1].gate.hold_ms = 60001; }, "invalid DSP configuration"},
    {"model blank", [](AppSettings& s) { s.model = "  \t"; }, "model required"},
    {"model after presets",
     [](AppSettings& s) {
       // A cutoff of 10 spoils a preset while the model is empty too. The DSP message comes back,
       // so the presets' DSP values are checked before the model.
       s.model = "";
       s.presets[0].high_pass.cutoff_hz = 10;
     },
     "invalid DSP configuration"},
    {"active preset missing", [](AppSettings& s) { s.active_preset_id = "other"; }, "active preset is missing"},
    {"two gain slots", [](AppSettings& s) { s.presets[0].order[0].kind = FilterKind::gain; },
     "preset has duplicate filter kinds"},
    {"empty slot id", [](AppSettings& s) { s.presets[1].order[3].id = ""; }, "preset has duplicate filter kinds"},
    {"repeated slot id", [](AppSettings& s) { s.presets[1].order[3].id = "gain"; },
     "preset has duplicate filter kinds"},
    {"old insertion mode", [](AppSettings& s) { s.insertion_mode = "sendInput"; },
     "insertion mode must be unicode or clipboard"},
    {"clipboard", [](AppSettings& s) { s.insertion_mode = "clipboard"; }, "ok"},
    // Text replacements.
    {"21 custom groups",
     [](AppSettings& s) {
       // The IDs run from "g0" to "g20" and are distinct, so only the number of groups is wrong.
       for (int i = 0; i < 21; ++i) s.text_replacements.groups.push_back(custom_group("g" + std::to_string(i)));
     },
     "text replacements must not exceed 20 custom groups or 100 custom rules"},
    {"20 custom groups and the system group",
     [](AppSettings& s) {
       // These 20 come on top of the system group already in the defaults. The system group is not
       // counted, otherwise this record would exceed the limit.
       for (int i = 0; i < 20; ++i) s.text_replacements.groups.push_back(custom_group("g" + std::to_string(i)));
     },
     "ok"},
    {"101 rules",
     [](AppSettings& s) {
       auto group = custom_group("g");
       // One group with 101 copies of a valid rule is enough, because the limit of 100 applies to
       // rules and not to groups.
       group.rules.resize(101, TextReplacementRule{"a", {}, "b", false});
       s.text_replacements.groups.push_back(group);
     },
     "text replacements must not exceed 20 custom groups or 100 custom rules"},
    {"group id of 81 bytes",
     [](AppSettings& s) { s.text_replacements.groups.push_back(custom_group(repeat("x", 81))); },
     "replacement group IDs must be unique and valid"},
    {"group id repeated",
     [](AppSettings& s) { s.text_replacements.groups.push_back(custom_group("system-russian-formal")); },
     "replacement group IDs must be unique and valid"},
    {"group id with a control character",
     [](AppSettings& s) { s.text_replacements.groups.push_back(custom_group("a\x7f")); },
     "replacement group IDs must be unique and valid"},
    {"80 Cyrillic letters",
     [](AppSettings& s) { s.text_replacements.groups.push_back(custom_group("g", repeat("я", 80))); }, "ok"},
    {"81 letters", [](AppSettings& s) { s.text_replacements.groups.push_back(custom_group("g", repeat("я", 81))); },
     "custom replacement group names must be 1-80 characters"},
    {"blank name", [](AppSettings& s) { s.text_replacements.groups.push_back(custom_group("g", "\xc2\xa0")); },
     "custom replacement group names must be 1-80 characters"},
    {"second system group",
     [](AppSettings& s) {
       // The new ID gets the copy past the check for unique IDs. It is then refused because its
       // preset is already present.
       auto second = system_replacement_group();
       second.id = "other";
       s.text_replacements.groups.push_back(second);
     },
     "unknown, duplicate, or modified system replacement preset"},
    {"system group with a rule",
     [](AppSettings& s) {
       // A system group has to match its preset exactly; a single rule of its own makes it a
       // modified one.
       s.text_replacements.groups[0].rules.push_back(TextReplacementRule{"a", {}, "b", false});
     },
     "unknown, duplicate, or modified system replacement preset"},
    {"another preset id", [](AppSettings& s) { s.text_replacements.groups[0].preset_id = "english"; },
     "unknown, duplicate, or modified system replacement preset"},
    {"eight alternatives",
     [](AppSettings& s) {
       auto group = custom_group("g");
       // The main term counts as a variant: "a" plus 8 alternatives makes 9, one more than
       // allowed.
       group.rules.push_back(TextReplacementRule{"a", std::vector<std::string>(8, "x"), "b", false});
       s.text_replacements.groups.push_back(group);
     },
     "text replacement rules must have at most 8 search variants"},
    {"term with a tab",
     [](AppSettings& s) {
       auto group = custom_group("g");
       // The tab sits in an alternative while the main term is fine, so alternatives get the same
       // check as the other terms.
       group.rules.push_back(TextReplacementRule{"a", {"b\tc"}, "d", false});
       s.text_replacements.groups.push_back(group);
     },
     "text replacement terms must be at most 200 characters and contain no control characters"},
    {"term with U+0085",
     [](AppSettings& s) {
       auto group = custom_group("g");
       // U+0085 is a control character encoded as two bytes, C2 85. Neither byte is below 0x20, so
       // a check of single bytes for low values would miss it. It stands in the replacement text,
       // which is therefore checked as well.
       group.rules.push_back(TextReplacementRule{"a", {}, "\xc2\x85", false});
       s.text_replacements.groups.push_back(group);
     },
     "text replacement terms must be at most 200 characters and contain no control characters"},
    {"term of 200 characters and empty terms",
     [](AppSettings& s) {
       auto group = custom_group("g");
       // 200 Cyrillic letters take 400 bytes, so the limit counts characters. An empty alternative
       // and an empty replacement are both allowed.
       group.rules.push_back(TextReplacementRule{repeat("ы", 200), {""}, "", true});
       s.text_replacements.groups.push_back(group);
     },
     "ok"},
    {"term of 201 characters",
     [](AppSettings& s) {
       auto group = custom_group("g");
       // One letter above the limit, with everything else in the rule valid.
       group.rules.push_back(TextReplacementRule{repeat("ы", 201), {}, "", true});
       s.text_replacements.groups.push_back(group);
     },
     "text replacement terms must be at most 200 characters and contain no control characters"},
};

TEST(SettingsValidation, ChecksInOrder) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is built anew for each row, so no edit reaches the next one. A failed row is
    // reported by name and the loop goes on.
    AppSettings s = default_app_settings();
    c.change(s);
    EXPECT_EQ(outcome(validate_settings(s)), c.expected);
  }
}

TEST(SettingsValidation, EntryPointsRunAlone) {
  AppSettings s = default_app_settings();
  // Retry and tuning are both out of range from here on. They stay so, which shows below that each
  // entry point looks only at its own part.
  s.retry.connect_timeout_ms = 1;
  s.mic_tune.punch = 255;
  // The retention preview runs only the record checks.
  EXPECT_TRUE(validate_settings_record(s));
  EXPECT_EQ(outcome(validate_retry_settings(s.retry)), "connect timeout must be at least 8000ms");
  EXPECT_EQ(outcome(validate_mic_tune(s.mic_tune)), "denoise and punch must be 0-100");
  s.insertion_mode = "x";
  // The full validation would answer with the retry message for this record; the record check
  // reports the insertion mode.
  EXPECT_EQ(outcome(validate_settings_record(s)), "insertion mode must be unicode or clipboard");
  // The values are matched to the members by position, so reordering DynamicsConfig would silently
  // change what these two lines test.
  EXPECT_FALSE(validate_dynamics_config(DynamicsConfig{-10, 2, 0, 10, 0, 48000}));
  EXPECT_TRUE(validate_dynamics_config(DynamicsConfig{-10, 1, 1, 10, 0, 48000}));
}

// "mb" stands for 1048576 bytes and "gb" for 1073741824, so 500 of the former give 524288000.
// 17179869183 gigabytes come to 2^64 - 2^30 and still fit in 64 bits; one more would be exactly
// 2^64.
TEST(SettingsValidation, StorageLimitBytes) {
  EXPECT_EQ(parse_storage_limit("500mb"), 524288000u);
  EXPECT_EQ(parse_storage_limit("5gb"), 5ull * 1073741824ull);
  EXPECT_EQ(parse_storage_limit("+1gb"), 1073741824u);
  EXPECT_EQ(parse_storage_limit("17179869183gb"), 17179869183ull * 1073741824ull);
  // "unlimited" has no byte count here although validation accepts it, so a caller has to handle
  // that word itself. The others fail for being zero, lacking digits, or carrying a minus sign, a
  // fraction, a space or capitals. The last number is too large for 64 bits even before it is
  // multiplied.
  for (const char* none : {"unlimited", "0gb", "gb", "+gb", "-1gb", "1.5gb", " 5gb", "5GB", "99999999999999999999gb"}) {
    EXPECT_FALSE(parse_storage_limit(none)) << none;
  }
}

}  // namespace
}  // namespace murmia::settings
