// The retention pass and the three retention command bodies over the shared context's real history file and audio
// folder, with the manual clock standing in for time: what they delete, refuse, save and announce.
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/history/retention.h"
#include "app/history/retention_commands.h"
#include "app/session/session_fixture.h"
#include "app/startup/maintenance.h"
#include "history/retention.h"
#include "history/staged_delete.h"
#include "json/text_reader.h"
#include "platform/testing/manual_clock.h"
#include "settings/settings_file.h"

namespace murmia::app_history {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::testing::SessionTest;
using ::testing::HasSubstr;

// Counted in hours, so 40 * day is 960 hours and goes to add() as an age without conversion.
constexpr auto day = std::chrono::hours{24};

// Ages are set and measured on one clock: add() dates its rows from the same manual clock that
// SetUp() installs for the code under test, so an age does not depend on when or how fast the test
// runs.
class RetentionPassTest : public SessionTest {
 protected:
  void SetUp() override {
    platform::install_clock(clock);
    // A settings file as a saved run leaves it, so a save has something to replace.
    auto s = ctx->settings().get();
    // Gives the stale-save test a number to fall behind: an apply carrying 3 is refused against
    // this 5.
    s.write_seq = 5;
    *ctx->settings().lock() = s;
    // Memory and disk get the same copy, so both start at write number 5.
    ASSERT_TRUE(settings::save_settings_file(s, ctx->settings_path).has_value());
  }
  // Without this the test's clock would stay installed for tests that run later in the same
  // program.
  void TearDown() override { platform::install_clock(nullptr); }

  // The inner block closes the stream before the resize, so the one byte is flushed and no open
  // handle is left on the file. An existing file of that name is truncated first.
  void write(const std::string& name, std::uint64_t bytes) {
    { std::ofstream(audio_dir() / name, std::ios::binary) << "x"; }
    fs::resize_file(audio_dir() / name, bytes);  // sparse: a gigabyte costs no disk
  }
  bool has(const std::string& name) { return fs::exists(audio_dir() / name); }

  // A completed recording `age` old whose raw file holds `bytes`.
  void add(const std::string& id, std::chrono::hours age, std::uint64_t bytes = 10) {
    history::HistoryRecording row;
    row.id = id;
    // Both times get the same value, so the age holds whichever of them is looked at.
    row.created_at = row.updated_at = clock->system_now() - age;
    row.provider = "openrouter";
    row.model = "m";
    row.status = history::RecordingStatus::completed;
    row.raw_audio_path = id + ".raw.wav";
    write(*row.raw_audio_path, bytes);
    // The history stays locked until the function returns, so a caller should not hold that lock
    // around add().
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::insert_recording(*h, row).has_value());
  }
  bool exists(const std::string& id) { return row(id).has_value(); }

  // Works on a copy of the settings in force, so nothing changes in the context until a test
  // assigns the result or applies it.
  settings::AppSettings with(std::string retention, std::string limit = "unlimited") {
    auto s = ctx->settings().get();
    s.retention = std::move(retention);
    s.storage_limit = std::move(limit);
    // Zero does not count as stale: applies built from this succeed against the 5 in force, while
    // 3 is refused.
    s.write_seq = 0;
    return s;
  }
  // Takes the preview through the command's JSON text and back, as a caller of the command would.
  // The function returns a value, so a failure is recorded with EXPECT and the code carries on, at
  // worst with an empty preview.
  history::RetentionPreview preview_of(const settings::AppSettings& s) {
    auto text = preview_retention_settings(*ctx, s);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().detail());
    auto read = json::decode_text(text.value_or("{}"), history::read_retention_preview);
    EXPECT_TRUE(read.has_value());
    return read.value_or(history::RetentionPreview{});
  }
  // Counts over everything recorded since the test began; reading does not reset it, so a later
  // count includes earlier events.
  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events->entries()) n += e.name == name ? 1 : 0;
    return n;
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

TEST_F(RetentionPassTest, ConfirmedApplyDeletesExactlyThePreviewAndSavesTheConfirmation) {
  add("a", 40 * day);
  add("b", 35 * day);
  add("c", 2 * day);
  const auto s = with("30d");
  const auto preview = preview_of(s);
  // At 30 days, the recordings of 40 and 35 days are past the limit and the one of 2 days is not.
  EXPECT_EQ(preview.recording_ids_to_delete, (std::vector<std::string>{"a", "b"}));

  auto answer = apply_retention_settings(app, *ctx, s, preview, true);
  ASSERT_TRUE(answer.has_value()) << answer.error().detail();
  EXPECT_THAT(*answer, HasSubstr(R"(},"deleted":["a","b"],"failed":[]})"));
  EXPECT_TRUE(answer->starts_with(R"({"settings":{)"));
  EXPECT_FALSE(exists("a") || exists("b"));
  EXPECT_TRUE(exists("c"));
  EXPECT_FALSE(has("a.raw.wav"));
  // Two recordings went but one event is expected: the announcement is per apply, not per
  // recording.
  EXPECT_EQ(count_events("history://changed"), 1u);
  EXPECT_EQ(count_events("settings://changed"), 2u);  // "main" and "overlay"
  const auto saved = ctx->settings().get();
  EXPECT_EQ(saved.retention, "30d");
  EXPECT_TRUE(saved.retention_policy_confirmed);
  std::ifstream file(ctx->settings_path);
  const std::string on_disk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The saved file has a space after the colon, unlike the compact text of the command's answer.
  EXPECT_THAT(on_disk, HasSubstr(R"("retention": "30d")"));
}

// The rows share one history and run in order. The second really deletes "b", so it has to come
// last: the first needs both recordings present for its swapped list to differ in order alone.
TEST_F(RetentionPassTest, ApplyRefusesAndDeletesNothingWhenThePreviewIsNotTheOneConfirmed) {
  add("a", 40 * day);
  add("b", 35 * day);
  const auto s = with("30d");
  const auto preview = preview_of(s);
  struct Row {
    const char* name;
    std::function<history::RetentionPreview()> confirmed_preview;
    std::function<void()> meanwhile;
  };
  const std::vector<Row> rows = {
      {"ids swapped",
       [&] {
         // The same two ids in another order must be refused too, so the comparison is of the list
         // and not of the set.
         auto p = preview;
         std::swap(p.recording_ids_to_delete[0], p.recording_ids_to_delete[1]);
         return p;
       },
       [] {}},
      {"a recording deleted meanwhile", [&] { return preview; },
       [&] {
         // This lock ends with the lambda, before the apply that follows needs the history.
         auto h = ctx->history().lock();
         ASSERT_TRUE(history::delete_recording_rows(*h, "b").has_value());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.meanwhile();
    auto refused = apply_retention_settings(app, *ctx, s, row.confirmed_preview(), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::RequestValidationFailed);
    EXPECT_EQ(refused.error().detail(), "retention preview changed; review the updated preview before applying");
    // Only "a" can be checked in both rows, because the second row removes "b" itself.
    EXPECT_TRUE(exists("a"));
    EXPECT_EQ(ctx->settings().get().retention, settings::default_app_settings().retention);
  }
  // Covers both rows, and shows that deleting a row directly through the history functions
  // announces nothing either.
  EXPECT_TRUE(events->entries().empty());
}

TEST_F(RetentionPassTest, ApplyRefusalsComeInOrderAndAStaleSaveDeletesNothing) {
  add("a", 40 * day);
  auto s = with("30d");
  const auto preview = preview_of(s);
  auto invalid = s;
  invalid.storage_limit = "3GB";
  // Two reasons to refuse are present at once, no confirmation and a bad limit; the answer shows
  // that confirmation is checked first.
  auto unconfirmed = apply_retention_settings(app, *ctx, invalid, preview, false);
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().detail(), "retention confirmation required");
  // With the confirmation given, the same settings get as far as the limit check.
  auto bad = apply_retention_settings(app, *ctx, invalid, preview, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail(), "invalid retention or storage limit");

  s.write_seq = 3;  // older than the settings in force
  // The preview still matches and is confirmed, so the old write number is the one reason left to
  // refuse.
  auto stale = apply_retention_settings(app, *ctx, s, preview, true);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().detail(), "retention settings changed before they could be applied");
  EXPECT_TRUE(exists("a"));
  EXPECT_EQ(count_events("history://changed"), 0u);
}

TEST_F(RetentionPassTest, PreviewReadsTheLimitInGigabytesAndRefusesUpperCase) {
  add("a", 3 * day, 1024);
  add("b", 2 * day, 3221225472);
  auto limited = preview_of(with("forever", "3gb"));
  EXPECT_EQ(limited.total_audio_bytes, 3221225472u + 1024u);
  // The limit is 3 * 1024 * 1024 * 1024 = 3221225472 bytes and the total is 1024 more. Deleting
  // the older "a" frees exactly 1024, and a total equal to the limit is allowed, so "b" stays.
  EXPECT_EQ(limited.recording_ids_to_delete, std::vector<std::string>{"a"});  // just over 3221225472 bytes
  auto upper = preview_retention_settings(*ctx, with("forever", "3GB"));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().kind(), ErrorKind::RequestValidationFailed);
  EXPECT_EQ(upper.error().detail(), "invalid retention or storage limit");
  EXPECT_TRUE(exists("a") && exists("b"));
}

TEST_F(RetentionPassTest, HeldBackRetentionTouchesNothingUntilAnApplyClearsTheHold) {
  *ctx->settings().lock() = with("7d");
  // The assignment before this brought in the zero from with(); this restores the number SetUp()
  // gave.
  ctx->settings().lock()->write_seq = 5;
  *ctx->settings_recovered().lock() = true;
  add("a", 40 * day);
  // No recording names this file, so both halves of a pass have work to do: a row past 7 days and
  // an orphan. Either one going missing would show that the hold was ignored.
  write("orphan.wav", 4);
  auto held = run_retention(*ctx);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, "[]");
  EXPECT_TRUE(exists("a") && has("orphan.wav"));
  // The periodic route has to respect the hold as well as the command does.
  startup::maintenance_slow_tick(app, *ctx);
  EXPECT_TRUE(exists("a") && has("orphan.wav"));
  EXPECT_TRUE(events->entries().empty());

  const auto s = with("7d");
  // The apply works while the hold is on, and its success is what clears the flag.
  auto applied = apply_retention_settings(app, *ctx, s, preview_of(s), true);
  ASSERT_TRUE(applied.has_value()) << applied.error().detail();
  EXPECT_FALSE(ctx->settings_recovered().get());
  EXPECT_FALSE(exists("a"));
  // The orphan is looked at only after this further pass; the test leaves open whether the apply
  // had already removed it.
  auto pass = run_retention(*ctx);
  ASSERT_TRUE(pass.has_value());
  EXPECT_FALSE(has("orphan.wav"));
}

TEST_F(RetentionPassTest, PeriodicPassDeletesByAgeButNotWhileBusyAndQueuedUsageProtects) {
  *ctx->settings().lock() = with("7d");
  add("old", 10 * day);
  // Older than "old", so when it survives the pass below, the queue is the reason and not its age.
  add("queued", 11 * day);
  add("new", 1 * day);
  // "old" is already past 7 days here, so only the busy flag keeps it through this tick.
  ctx->comparison().set_compare_busy(true);
  startup::maintenance_slow_tick(app, *ctx);
  EXPECT_TRUE(exists("old"));
  ctx->comparison().set_compare_busy(false);

  // Usage waiting in the recovery queue names its recording, which the pass then keeps.
  history::TranscriptionAttempt attempt;
  attempt.id = "a0000000-0000-4000-8000-000000000001";
  attempt.recording_id = "queued";
  ctx->recordings().append_queued_usage(session::UsageRecoveryEntry{attempt, {}, {}, {}});
  {
    // run_retention_pass() is called with the operation lock held by its caller. The block
    // releases it before the next maintenance tick.
    std::lock_guard op(ctx->operation_lock());
    auto deleted = run_retention_pass(*ctx);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, std::vector<std::string>{"old"});
  }
  EXPECT_TRUE(exists("queued") && exists("new"));
  // Ends the protection of "queued"; what becomes of it afterwards is not checked.
  ctx->recordings().clear_queued_usage();
  add("older", 12 * day);
  startup::maintenance_slow_tick(app, *ctx);
  EXPECT_FALSE(exists("older"));
  // A lower bound, because the test does not settle which of the passes before the last one
  // announced something.
  EXPECT_GE(count_events("history://changed"), 1u);
}

// A comparison run under way while the retention pass and its orphan clean-up run: the files the comparison state
// names (its two clip copies, whatever their names, and the run's own copy by the run id) stay; an older clip's
// copy that nothing names is an orphan like any other.
TEST_F(RetentionPassTest, TheComparisonsFilesInUseOutliveTheOrphanCleanUp) {
  const std::string run = "0e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a2b";
  const std::string run_copy = "model-compare." + run + ".stt.wav";
  // Each hold sets at most one field, so a kept file is traced to a single reason. The last case
  // sets none and relies on the number 12 that every state receives.
  struct Case {
    const char* name;
    std::function<void(session::CompareState&)> hold;
    std::string file;
  };
  const std::vector<Case> cases{
      {"the run's copy by the run id", [&](session::CompareState& s) { s.run_id = run; }, run_copy},
      {"the run's copy as the upload clip",
       [&](session::CompareState& s) { s.stt_path = (audio_dir() / run_copy).string(); }, run_copy},
      {"an earlier clip's listening copy",
       [&](session::CompareState& s) { s.listen_path = (audio_dir() / "model-compare.9.listen.wav").string(); },
       "model-compare.9.listen.wav"},
      {"the current clip by its number", [](session::CompareState&) {}, "model-compare.12.stt.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      session::CompareState state;
      // Number 12 matches only the last case's file; the copy numbered 9 survives through its path
      // alone.
      state.nonce = 12;
      state.running = true;
      c.hold(state);
      // Replaces the whole record, so a field set by one case does not protect files in the next.
      ctx->comparison().set_compare_record(std::move(state));
    }
    write(c.file, 10);
    // Written anew in each case as a control: a surviving file proves something only if the same
    // pass removed this one.
    write("model-compare.3.stt.wav", 10);
    {
      std::lock_guard op(ctx->operation_lock());
      ASSERT_TRUE(run_retention_pass(*ctx).has_value());
    }
    EXPECT_TRUE(has(c.file));
    EXPECT_FALSE(has("model-compare.3.stt.wav")) << "the orphan clean-up ran";
    // The first two cases use the same file name, so each has to start from a file it wrote
    // itself.
    fs::remove(audio_dir() / c.file);
  }
  ctx->comparison().set_compare_record(session::CompareState{});
}

}  // namespace
}  // namespace murmia::app_history
