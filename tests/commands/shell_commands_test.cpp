// The shell's own command bodies through the dispatcher, on a real history file, the recording opener and the
// manual clock. The bodies that reach the pointer, the clipboard and the toasts are in
// shell_desktop_commands_test.cpp.
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/capture/capture_controller.h"
#include "app/session/busy_database.h"
#include "app/session/publication.h"
#include "audio/capture/capture_levels.h"
#include "commands/commands_fixture.h"
#include "commands/shell_commands.h"
#include "support/clock_scope.h"

namespace murmia::commands::testing {
namespace {

using std::chrono::system_clock;

TEST_F(CommandsTest, DeleteHistoryItemKeepsProtectedAndUnknownRecordingsAndAlwaysAnnouncesAnAttempt) {
  set_up();
  const auto now = system_clock::now();
  // The id is only a label. What protects this row is being set as the active recording below.
  insert_row("transcribing", now);
  insert_row("done", now - std::chrono::minutes(1));
  // The stream below is a temporary, so the file is flushed and closed before any command runs.
  std::filesystem::path audio = dir.path() / "audio" / "done.raw.wav";
  { std::ofstream(audio) << "RIFF"; }
  ctx->dictation().set_active_recording_id(RecordingId("transcribing"));

  // Both refusals come before a deletion is tried, which is why no event has been sent by the
  // check below.
  EXPECT_EQ(call("delete_history_item", R"({"id":"transcribing"})").body, R"({"code":"TranscriptionInProgress"})");
  EXPECT_EQ(call("delete_history_item", R"({"id":"nobody"})").body, R"({"code":"StorageFailed","detail":"not found"})");
  EXPECT_TRUE(events->named("history://changed").empty());
  {
    // The guard ends with this block, so the history is not locked by the test while the next
    // command runs.
    auto h = ctx->history().lock();
    EXPECT_TRUE(history::find_recording(*h, "transcribing")->has_value());
  }

  auto deleted = call("delete_history_item", R"({"id":"done"})");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "null");
  // The count covers the whole case: one event for the real deletion and none for the two
  // refusals.
  EXPECT_EQ(events->named("history://changed").size(), 1u);
  auto h = ctx->history().lock();
  EXPECT_FALSE(history::find_recording(*h, "done")->has_value());
}

TEST_F(CommandsTest, AFailingDeletionStillAnnouncesTheChange) {
  set_up();
  insert_row("r1", system_clock::now());
  {
    // Another writer holds the file: the look-up reads, the deletion cannot write.
    session::testing::BusyDatabase busy(dir.path() / "history.sqlite", false);
    auto answer = call("delete_history_item", R"({"id":"r1"})");
    // The busy database lives only in this block. Its hold ends before the history is read again
    // below.
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("StorageFailed"), std::string::npos) << answer.body;
  }
  // The event tells of an attempt, not of a success, so listeners must read the history again to
  // learn whether the row is gone.
  EXPECT_EQ(events->named("history://changed").size(), 1u);
  auto h = ctx->history().lock();
  EXPECT_TRUE(history::find_recording(*h, "r1")->has_value());
}

TEST_F(CommandsTest, SearchAnswersTheSamePageAsTheListWithItsQuery) {
  set_up();
  const auto now = system_clock::now();
  // Each row is a minute older than the one before, so r0 is the newest and r2 the oldest.
  for (int i = 0; i < 3; ++i) insert_row(fmt::format("r{}", i), now - std::chrono::minutes(i));
  auto listed = call("list_history_summaries", R"({"limit":2})");
  auto parsed = nlohmann::json::parse(listed.body);
  // With a limit of 2 the page holds two of the three rows, newest first. The total still counts
  // all three, so hasMore is true.
  EXPECT_EQ(parsed["items"].size(), 2u);
  EXPECT_EQ(parsed["items"][0]["id"], "r0");
  EXPECT_EQ(parsed["total"], 3);
  EXPECT_EQ(parsed["hasMore"], true);
  // The raw bodies are compared, so field order and paging values must agree as well as the items.
  EXPECT_EQ(call("search_history", R"({"query":"zzz","limit":2})").body,
            call("list_history_summaries", R"({"query":"zzz","limit":2})").body);
}

TEST_F(CommandsTest, MeterAnswersTheFirstRunningCaptureInSlotOrder) {
  set_up();
  std::string zeros;
  // Builds the 48 levels expected when no capture runs: the meter then answers zeros, not null or
  // an error.
  for (int i = 0; i < 48; ++i) zeros += i ? ",0.0" : "0.0";
  EXPECT_EQ(call("get_meter").body, R"({"rms":0.0,"peak":0.0,"levels":[)" + zeros + "]}");

  // Makes a capture with known levels; the lock on its data is released when the lambda returns.
  // The rms values 0.25 and 0.75 are exact in binary, so they survive the way from float through
  // JSON and can be compared with ==.
  auto capture = [](float rms, float first) {
    auto handle = std::make_shared<capture::CaptureHandle>();
    handle->levels = std::make_shared<audio::CaptureLevels>();
    auto d = handle->levels->data.lock();
    d->rms = rms;
    d->peak = 0.5f;
    d->levels[0] = first;
    return handle;
  };
  // The meter's own capture is put in first, yet the dictation's is answered: the slot decides,
  // not the order of arrival.
  ctx->aux().meter_capture().put(capture(0.25f, 0.1f));
  ctx->dictation().dictation_capture().put(capture(0.75f, std::numeric_limits<float>::quiet_NaN()));
  auto meter = nlohmann::json::parse(call("get_meter").body);
  EXPECT_EQ(meter["rms"], 0.75);
  // JSON has no NaN, so such a level arrives as null. The page has to expect null among the
  // numbers.
  EXPECT_TRUE(meter["levels"][0].is_null());
  EXPECT_EQ(meter["levels"].size(), 48u);
  // With the dictation slot emptied, the search goes on to the capture that was behind it all
  // along.
  ctx->dictation().dictation_capture().take();
  EXPECT_EQ(nlohmann::json::parse(call("get_meter").body)["rms"], 0.25);
}

TEST_F(CommandsTest, FolderAndPageCommandsGoThroughTheOpener) {
  set_up();
  // The folder must be missing at first, to show that open_logs creates it before opening it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
  EXPECT_EQ(call("open_logs").body, "null");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
  EXPECT_EQ(call("open_settings_dir").body, "null");
  // Page names are matched by case: "Issues" is not known and opens the project page, while
  // "issues" opens the page below it.
  EXPECT_EQ(call("open_github", R"({"page":"Issues"})").body, "null");
  EXPECT_EQ(call("open_github", R"({"page":"issues"})").body, "null");
  using Opened = platform::probes::Opener::Opened;
  using Kind = platform::probes::Opener::Kind;
  const std::string page(platform::project_page_url);
  // The whole list is compared, so an extra opening or a different order fails too.
  EXPECT_EQ(opener->opened(), (std::vector<Opened>{{Kind::path, (dir.path() / "logs").string()},
                                                   {Kind::path, dir.path().string()},
                                                   {Kind::url, page},
                                                   {Kind::url, page + "/issues"}}));

  opener->fail_with("xdg-open not found");
  EXPECT_EQ(call("open_audio_dir").body, R"({"code":"StorageFailed","detail":"xdg-open not found"})");
  // A file where the folder should be: the system's text.
  { std::ofstream(dir.path() / "logs2") << "x"; }
  // The folder made earlier has to go before a file can take its name.
  std::filesystem::remove_all(dir.path() / "logs");
  { std::ofstream(dir.path() / "logs") << "x"; }
  // The opener works again, so the failure below can only come from making the folder.
  opener->fail_with(std::nullopt);
  auto blocked = nlohmann::json::parse(call("open_logs").body);
  EXPECT_EQ(blocked["code"], "StorageFailed");
  // The text is the system's own and can differ, so it is only required not to be empty.
  EXPECT_FALSE(blocked["detail"].get<std::string>().empty());
}

TEST_F(CommandsTest, OverlayTimelineOnTheManualClock) {
  murmia::testing::ClockScope<> clock;
  set_up();
  const std::string nulls = R"({"hotkeyMs":null,"windowCreatedMs":null,"reactMountedMs":null,"firstFrameMs":null})";
  // Marks made before a start have no press to be measured from and are dropped.
  call("overlay_mark_frame", R"({"phase":"react"})");
  call("overlay_mark_frame", R"({"phase":"frame"})");
  EXPECT_EQ(call("overlay_timeline").body, nulls);
  EXPECT_EQ(call("overlay_timing").body, "null");

  mark_dictation_start(*ctx);
  EXPECT_EQ(call("overlay_timeline").body,
            R"({"hotkeyMs":0,"windowCreatedMs":null,"reactMountedMs":null,"firstFrameMs":null})");
  // Times are cut to whole milliseconds: 12,999 microseconds are reported as 12, not 13.
  clock->advance(std::chrono::microseconds(12'999));
  mark_overlay_shown(*ctx);
  clock->advance(std::chrono::milliseconds(5));
  // The phase is matched by case, so "React" marks nothing and reactMountedMs stays null.
  call("overlay_mark_frame", R"({"phase":"React"})");
  // This frame comes at 12.999 + 5 = 17.999 ms, reported as 17.
  call("overlay_mark_frame", R"({"phase":"frame"})");
  clock->advance(std::chrono::milliseconds(5));
  // The second frame comes at 22.999 ms. The timeline keeps the first frame's 17, while
  // overlay_timing answers 22.
  call("overlay_mark_frame", R"({"phase":"frame"})");
  EXPECT_EQ(call("overlay_timeline").body,
            R"({"hotkeyMs":0,"windowCreatedMs":12,"reactMountedMs":null,"firstFrameMs":17})");
  EXPECT_EQ(call("overlay_timing").body, "22");

  // The hide clears the press mark; nothing is reported until the next start.
  session::hide_overlay_window(app, ctx->dictation().session_generation());
  EXPECT_EQ(call("overlay_timeline").body, nulls);
  EXPECT_EQ(call("overlay_timing").body, "null");
}

TEST(ElapsedMs, RoundsDownAndNeverGoesBelowZero) {
  const platform::Instant t{std::chrono::seconds(5)};
  // One nanosecond short of two milliseconds still counts as one.
  EXPECT_EQ(elapsed_ms(t, t + std::chrono::nanoseconds(1'999'999)), 1u);
  // An end before its start gives 0 rather than a negative or wrapped value.
  EXPECT_EQ(elapsed_ms(t + std::chrono::seconds(1), t), 0u);
  EXPECT_EQ(elapsed_ms(t, t), 0u);
}

}  // namespace
}  // namespace murmia::commands::testing
