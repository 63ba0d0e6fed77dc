// The settings and key commands as the main window calls them.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/settings_fixture.h"
#include "transcription/api_keys.h"

namespace murmia::commands::testing {
namespace {

using settings::AppSettings;

// Sends the settings and key commands the JSON a page would send, then checks each outcome in
// several places: the answer, the settings file, the context's copy, the recorded events and the
// credential store. A save or reset that succeeds raises writeSeq and tells both windows; a
// refused one leaves the record alone and sends no settings event. Changes to stored keys have an
// event of their own. The class adds nothing to its base and only gives these tests their suite
// name.
class SettingsCommandsTest : public SettingsTest {};

TEST_F(SettingsCommandsTest, SaveWritesTheIndentedFileAndAnswersTheEventsText) {
  AppSettings next = settings::default_app_settings();
  next.close_to_tray = false;
  // Taken before the save and compared as a difference, so earlier journal entries do not matter.
  const std::size_t closes = session::testing::journal_count("close_policy_changed");
  auto answer = call("save_settings", saved_args(next));
  ASSERT_EQ(answer.status, 200) << answer.body;

  std::string golden = golden_text("default_settings_pretty.json");
  // Changes the first match only. If the golden file lacks the text, find() gives npos and
  // replace() throws, so a renamed key cannot slip through unnoticed.
  const auto replace = [&](std::string from, std::string to) { golden.replace(golden.find(from), from.size(), to); };
  replace("\"closeToTray\": true", "\"closeToTray\": false");
  // The submitted record has writeSeq 0, which counts as unnumbered, so the commit takes the
  // number in force plus one: 0 becomes 1.
  replace("\"writeSeq\": 0", "\"writeSeq\": 1");
  EXPECT_EQ(file_text(), golden);
  ASSERT_EQ(changed().size(), 2u);
  EXPECT_EQ(changed()[0].target, "main");
  EXPECT_EQ(changed()[1].target, "overlay");
  // The answer is the event's payload byte for byte, and get_settings gives the same text again.
  EXPECT_EQ(answer.body, changed()[0].payload);
  EXPECT_EQ(call("get_settings").body, answer.body);
  EXPECT_EQ(session::testing::journal_count("close_policy_changed"), closes + 1);

  // A retention change goes through the preview; nothing moves here.
  next = in_force();
  // The copy from in_force() carries 1, the number now in force, and sending that back would count
  // as stale. 0 makes it an unnumbered change again.
  next.write_seq = 0;
  next.storage_limit = "10gb";
  events->clear();
  auto refused = call("save_settings", saved_args(next));
  EXPECT_EQ(refused.body,
            R"({"code":"RequestValidationFailed","detail":"retention changes require preview and confirmation"})");
  EXPECT_EQ(file_text(), golden);
  EXPECT_TRUE(changed().empty());
}

// A refusal repeats at most the first bytes of a value it names, with the value's length: a 7 MiB text comes back
// as a short answer, whether it is the whole argument, an enumeration's name or the shortcut.
TEST_F(SettingsCommandsTest, RefusalsCutTheValuesTheyRepeat) {
  const std::string huge(7 * 1024 * 1024, 'a');
  // 7 * 1024 * 1024 is 7340032, the length the marker must report.
  const std::string marker = " [… cut, 7340032 bytes in all]";
  auto settings_json = nlohmann::json::parse(settings::serialize_app_settings(in_force()));
  // Each case changes one field in a fresh copy of a valid record, so the refusal can only be
  // about that field.
  auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    auto doc = settings_json;
    change(doc);
    return nlohmann::json{{"settings", doc}}.dump();
  };
  struct Case {
    const char* name;
    std::string args;
    bool repeats;  // whether the refusal names the value at all
  };
  // The row with the huge shortcut key sends 7340037 bytes with its "Ctrl+", yet the marker still
  // says 7340032: that refusal names the key alone and not the whole shortcut. The theme's refusal
  // does not repeat the value, so no marker is expected there.
  const std::vector<Case> cases = {
      {"the argument a huge string", nlohmann::json{{"settings", huge}}.dump(), true},
      {"a huge enumeration name", with([&](nlohmann::json& d) { d["transcriptionProvider"] = huge; }), true},
      {"a huge shortcut", with([&](nlohmann::json& d) { d["hotkey"] = huge; }), true},
      {"a huge shortcut key", with([&](nlohmann::json& d) { d["hotkey"] = "Ctrl+" + huge; }), true},
      {"a huge theme", with([&](nlohmann::json& d) { d["theme"] = huge; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("save_settings", c.args);
    EXPECT_EQ(answer.status, 400);
    // Only the start of the body goes into the failure message, since an answer that was not cut
    // would run to megabytes.
    EXPECT_LT(answer.body.size(), 1024u) << answer.body.substr(0, 2048);
    EXPECT_EQ(answer.body.find(marker) != std::string::npos, c.repeats) << answer.body.substr(0, 2048);
  }
  EXPECT_TRUE(changed().empty());
}

TEST_F(SettingsCommandsTest, ResetKeepsRetentionAndKeysOrWipesThem) {
  AppSettings current = settings::default_app_settings();
  current.retention = "7d";
  current.theme = "light";
  current.first_run_complete = true;
  // The reset goes on counting from here and answers 10; it does not fall back to the default
  // record's number.
  current.write_seq = 9;
  *ctx->settings().lock() = current;
  ASSERT_TRUE(transcription::store_provider_api_key(settings::TranscriptionProvider::openrouter, "sk-or-12345678"));

  auto kept = call("reset_settings", R"({"wipeApiKey":false})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  auto reply = nlohmann::json::parse(kept.body);
  EXPECT_EQ(reply["retention"], "7d");
  EXPECT_EQ(reply["theme"], "dark");
  EXPECT_EQ(reply["firstRunComplete"], true);
  EXPECT_EQ(reply["writeSeq"], 10);
  // Keys that were kept raise no credentials event, while the wipe below raises exactly one for
  // both providers together.
  EXPECT_TRUE(events->named("credentials://changed").empty());
  EXPECT_EQ(call("api_key_configured").body, "true");

  auto wiped = call("reset_settings", R"({"wipeApiKey":true})");
  ASSERT_EQ(wiped.status, 200) << wiped.body;
  // With the keys wiped the first-run flag is cleared as well; the reset that kept them left it
  // true.
  EXPECT_EQ(nlohmann::json::parse(wiped.body)["firstRunComplete"], false);
  EXPECT_EQ(events->named("credentials://changed").size(), 1u);
  EXPECT_EQ(call("api_key_configured").body, "false");

  // The OpenRouter deletion refused: OpenAI is still tried, the pages still hear of it, nothing else changes.
  const std::string before = call("get_settings").body;
  credentials->fail(platform::probes::Credentials::Op::remove, 5, "vault locked");
  const std::size_t removes = credentials->calls(platform::probes::Credentials::Op::remove);
  events->clear();
  auto refused = call("reset_settings", R"({"wipeApiKey":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["code"], "StorageFailed");
  // A difference of two means that both providers were tried. One would mean that the first
  // failure had ended the wipe.
  EXPECT_EQ(credentials->calls(platform::probes::Credentials::Op::remove), removes + 2);
  EXPECT_EQ(events->named("credentials://changed").size(), 1u);
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(call("get_settings").body, before);
}

// The second call finds firstRunComplete already true, yet it still raises the number from 1 to 2
// and the file follows.
TEST_F(SettingsCommandsTest, AcknowledgeTwiceRaisesWriteSeqEachTimeWithoutEvents) {
  for (std::uint64_t seq : {1u, 2u}) {
    auto answer = call("acknowledge_first_run_disclosure");
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto reply = nlohmann::json::parse(answer.body);
    EXPECT_EQ(reply["firstRunComplete"], true);
    EXPECT_EQ(reply["writeSeq"], seq);
    EXPECT_EQ(file_text(), settings::serialize_app_settings_pretty(in_force()));
  }
  EXPECT_TRUE(changed().empty());
}

TEST_F(SettingsCommandsTest, StoreApiKeyTrimsAndRefusesShortForeignOrControlKeys) {
  struct Row {
    const char* name;
    std::string args;
    bool stored;
  };
  const Row rows[] = {
      {"7 bytes with blanks", R"({"key":"  abcdefg \t"})", false},
      {"8 bytes with blanks", R"({"key":"\u3000 abcdefgh \n"})", true},
      {"a carriage return inside", R"({"key":"abcd\r\nefgh"})", false},
      {"an OpenAI key for OpenRouter", R"({"key":"sk-proj-abcdefgh"})", false},
      {"an OpenRouter key for OpenAI", R"({"key":"sk-or-abcdefgh","provider":"openai"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)transcription::delete_provider_api_key(settings::TranscriptionProvider::openrouter);
    (void)transcription::delete_provider_api_key(settings::TranscriptionProvider::openai);
    // Together with the two deletions above this gives each row an empty store and an empty log,
    // so the counts below belong to this row alone.
    events->clear();
    auto answer = call("store_api_key", row.args);
    if (row.stored) {
      EXPECT_EQ(answer.body, "true");
      EXPECT_EQ(transcription::load_provider_api_key(settings::TranscriptionProvider::openrouter).value(),
                std::optional<std::string>("abcdefgh"));
      EXPECT_EQ(events->named("credentials://changed").size(), 1u);
    } else {
      EXPECT_EQ(answer.body, R"({"code":"InvalidApiKey"})");
      EXPECT_EQ(credentials->size(), 0u);
      EXPECT_TRUE(events->named("credentials://changed").empty());
    }
  }
  // With reads failing the command still answers false and not an error, and a null provider is
  // accepted.
  credentials->fail(platform::probes::Credentials::Op::read, 5, "vault locked");
  EXPECT_EQ(call("api_key_configured", R"({"provider":null})").body, "false");
}

}  // namespace
}  // namespace murmia::commands::testing
