// The `settings` argument of the commands: the record or the one rejection text.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/text_reader.h"

#include "platform/text.h"
#include "settings/settings_argument.h"
#include "settings/settings_json.h"

namespace murmia::settings {
namespace {

using nlohmann::json;

// Flattens the outcome into one string that a table row can compare. An unexpected success gives
// "(accepted)", which differs from the rejection texts in the table and so shows up as an ordinary
// mismatch.
std::string rejection(const CommandArguments& arguments, std::string_view command = "save_settings") {
  auto decoded = decode_settings_argument(command, "settings", arguments);
  if (decoded) return "(accepted)";
  return decoded.error().message;
}

TEST(SettingsArgument, FaultsAreRejectedWithOneTextNamingArgumentAndCommand) {
  json good = settings_to_json_value(default_app_settings());
  json no_hotkey = good;
  no_hotkey.erase("hotkey");
  // Both members get a value of the wrong kind. The tree is walked in byte order of its keys, so
  // accentColor comes before hotkey and its fault is the one expected in the last row.
  json two_faults = good;
  two_faults["hotkey"] = 1;
  two_faults["accentColor"] = "sky";
  struct Row {
    CommandArguments arguments;
    std::string command;
    std::string expected;
  };
  // An empty object, a key in another case and an array all count as a missing key; a byte payload
  // has its own text. A present null is not missing: it reaches the record reader and fails there
  // on its type.
  const std::vector<Row> rows{
      {json::object(), "save_settings",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {json{{"Settings", good}}, "save_settings",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {json::array(), "save_settings",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {std::vector<std::uint8_t>{1, 2}, "save_settings",
       "invalid args `settings` for command `save_settings`: command save_settings expected a value for key "
       "settings but the IPC call used a bytes payload"},
      {json{{"settings", nullptr}}, "preview_retention_settings",
       "invalid args `settings` for command `preview_retention_settings`: invalid type: null, expected struct "
       "AppSettings"},
      {json{{"settings", good.dump()}}, "save_settings",
       // The record sent as one long text: repeated only in part, with its length.
       "invalid args `settings` for command `save_settings`: invalid type: string " +
           json(good.dump().substr(0, platform::echo_limit)).dump() + platform::cut_marker(good.dump().size()) +
           ", expected struct AppSettings"},
      {json{{"settings", no_hotkey}}, "save_settings",
       "invalid args `settings` for command `save_settings`: missing field `hotkey`"},
      {json{{"settings", two_faults}, {"expectedPreview", 5}}, "apply_retention_settings",
       "invalid args `settings` for command `apply_retention_settings`: invalid type: string \"sky\", expected "
       "struct AccentColor"},
  };
  for (const auto& row : rows) EXPECT_EQ(rejection(row.arguments, row.command), row.expected);
}

TEST(SettingsArgument, TheRecordArrivesAsSentWithoutMergeOrRewriting) {
  AppSettings sent = default_app_settings();
  sent.insertion_mode = "clipboard";
  json value = settings_to_json_value(sent);
  value.erase("writeSeq");
  value.erase("configRevision");
  value["notASetting"] = json::array({1, 2});
  const json arguments = {{"settings", value}};
  auto decoded = decode_settings_argument("save_settings", "settings", arguments);
  ASSERT_TRUE(decoded);
  // normalize_insertion_mode would turn this name into "unicode"; decoding alone must leave it as
  // sent.
  EXPECT_EQ(decoded->insertion_mode, "clipboard");
  EXPECT_EQ(decoded->write_seq, 0u);
  EXPECT_EQ(decoded->config_revision, 0u);
  EXPECT_EQ(std::get<json>(CommandArguments(arguments)), arguments);
}

// The command channel hands the argument over as a tree; "-0" is the integer 0 and a float member gets the float
// nearest to the digits sent.
TEST(SettingsArgument, NumbersAreReadByTheirKind) {
  std::string text = json{{"settings", settings_to_json_value(default_app_settings())}}.dump();
  const auto set = [&](std::string_view key, std::string_view number) {
    // The 3 stands for two quotes and a colon: for writeSeq the number starts 11 characters past
    // the match. This relies on the key being present and on the compact form of dump(), with no
    // space after the colon.
    const std::size_t at = text.find(fmt::format("\"{}\":", key)) + key.size() + 3;
    text.replace(at, text.find_first_of(",}", at) - at, number);
  };
  set("configRevision", "-0");
  set("writeSeq", "-0");
  set("gainDb", "1.000000059604644775390625000001");
  for (const bool framework_reader : {true, false}) {
    SCOPED_TRACE(framework_reader ? "framework reader" : "text reader");
    const json arguments = framework_reader ? json::parse(text) : murmia::json::parse_json_text(text).value();
    auto decoded = decode_settings_argument("save_settings", "settings", arguments);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->config_revision, 0u);
    EXPECT_EQ(decoded->write_seq, 0u);
    // The digits lie just above 1 + 2^-24, the midpoint between the floats 1 and 1 + 2^-23.
    // Rounding to double first gives exactly that midpoint, which then ties to 1.0, so the
    // expected value needs a reader that keeps the digits beyond double precision.
    if (!framework_reader) {
      EXPECT_EQ(decoded->mic_tune.gain_db, 1.00000011920928955078125f);
    }
  }
}

}  // namespace
}  // namespace murmia::settings
