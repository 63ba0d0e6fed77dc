// The shell's own command bodies through the dispatcher, on a real history file, the simulated desktop and pointer,
// the recording opener, the simulated toasts and the manual clock.
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dictation/capture_controller.h"
#include "app/session/busy_database.h"
#include "app/session/publication.h"
#include "audio/capture/capture_levels.h"
#include "commands/commands_fixture.h"
#include "commands/shell_commands.h"
#include "platform/build_info.h"
#include "platform/sim/clipboard_probe.h"
#include "platform/sim/desktop_probe.h"
#include "platform/sim/pointer_probe.h"
#include "platform/sim/toast_probe.h"
#include "support/clock_scope.h"

namespace murmia::commands::testing {
namespace {

using std::chrono::system_clock;

TEST_F(CommandsTest, DeleteHistoryItemKeepsProtectedAndUnknownRecordingsAndAlwaysAnnouncesAnAttempt) {
  set_up();
  const auto now = system_clock::now();
  insert_row("transcribing", now);
  insert_row("done", now - std::chrono::minutes(1));
  std::filesystem::path audio = dir.path() / "audio" / "done.raw.wav";
  { std::ofstream(audio) << "RIFF"; }
  *ctx->dictation().active_recording_id().lock() = RecordingId("transcribing");

  EXPECT_EQ(call("delete_history_item", R"({"id":"transcribing"})").body, R"({"code":"TranscriptionInProgress"})");
  EXPECT_EQ(call("delete_history_item", R"({"id":"nobody"})").body, R"({"code":"StorageFailed","detail":"not found"})");
  EXPECT_TRUE(events->named("history://changed").empty());
  {
    auto h = ctx->history().lock();
    EXPECT_TRUE(history::find_recording(*h, "transcribing")->has_value());
  }

  auto deleted = call("delete_history_item", R"({"id":"done"})");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "null");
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
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("StorageFailed"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(events->named("history://changed").size(), 1u);
  auto h = ctx->history().lock();
  EXPECT_TRUE(history::find_recording(*h, "r1")->has_value());
}

TEST_F(CommandsTest, SearchAnswersTheSamePageAsTheListWithItsQuery) {
  set_up();
  const auto now = system_clock::now();
  for (int i = 0; i < 3; ++i) insert_row(fmt::format("r{}", i), now - std::chrono::minutes(i));
  auto listed = call("list_history_summaries", R"({"limit":2})");
  auto parsed = nlohmann::json::parse(listed.body);
  EXPECT_EQ(parsed["items"].size(), 2u);
  EXPECT_EQ(parsed["items"][0]["id"], "r0");
  EXPECT_EQ(parsed["total"], 3);
  EXPECT_EQ(parsed["hasMore"], true);
  EXPECT_EQ(call("search_history", R"({"query":"zzz","limit":2})").body,
            call("list_history_summaries", R"({"query":"zzz","limit":2})").body);
}

// The pointer's scale and faults are the process's: each case starts from the defaults and leaves them so.
class PointerTest : public CommandsTest {
 protected:
  ~PointerTest() override { platform::sim::Pointer::reset(); }
  void SetUp() override {
    platform::sim::Pointer::reset();
    set_up();
    overlay = platform::create_webview_window(app, "overlay", "Murmia Overlay");
    hwnd = *overlay->hwnd();
    platform::sim::Desktop::set_state(hwnd, {.visible = true});
    platform::set_client_area(hwnd, {1000, 500}, 480, 108);
  }
  std::string at(int x, int y, const std::string& args) {
    platform::set_cursor_pos({1000 + x, 500 + y});
    return call("overlay_pointer_matches", args, "overlay").body;
  }
  std::optional<platform::WebviewWindow> overlay;
  platform::Hwnd hwnd = 0;
};

TEST_F(PointerTest, MatchesWithinEightPhysicalPixelsOfTheScaledPagePoint) {
  struct Case {
    const char* name;
    double scale;
    int x, y;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"exact at 1.0", 1.0, 100, 20, true},
      {"8 right at 1.0", 1.0, 108, 20, true},
      {"9 right at 1.0", 1.0, 109, 20, false},
      {"scaled at 1.5", 1.5, 150, 30, true},
      {"8 and 8 off at 1.5", 1.5, 158, 38, true},
      {"9 right at 1.5", 1.5, 159, 30, false},
      {"outside the client area", 1.5, 150, 108, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::Pointer::set_scale_factor(hwnd, c.scale);
    EXPECT_EQ(at(c.x, c.y, R"({"clientX":100,"clientY":20})"), c.matches ? "true" : "false");
  }
}

TEST_F(PointerTest, EveryFailedQueryOrOddValueAnswersFalse) {
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "true");
  // NaN cannot be sent as JSON; the body sees it from the page's arithmetic only through the function.
  EXPECT_FALSE(overlay_pointer_matches(app, "overlay", std::nan(""), 20));
  EXPECT_FALSE(overlay_pointer_matches(app, "overlay", 100, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(at(-1, 20, R"({"clientX":0,"clientY":20})"), "false");
  platform::sim::Pointer::set_scale_factor(hwnd, 0.0);
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
  platform::sim::Pointer::set_scale_factor(hwnd, 1.0);
  platform::sim::Desktop::set_state(hwnd, {.visible = false});
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
  platform::sim::Desktop::set_state(hwnd, {.visible = true});
  platform::sim::Pointer::fail("GetRect");
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
}

TEST_F(CommandsTest, MeterAnswersTheFirstRunningCaptureInSlotOrder) {
  set_up();
  std::string zeros;
  for (int i = 0; i < 48; ++i) zeros += i ? ",0.0" : "0.0";
  EXPECT_EQ(call("get_meter").body, R"({"rms":0.0,"peak":0.0,"levels":[)" + zeros + "]}");

  auto capture = [](float rms, float first) {
    auto handle = std::make_shared<session::CaptureHandle>();
    handle->levels = std::make_shared<audio::CaptureLevels>();
    auto d = handle->levels->data.lock();
    d->rms = rms;
    d->peak = 0.5f;
    d->levels[0] = first;
    return handle;
  };
  *ctx->aux().meter_capture().lock() = capture(0.25f, 0.1f);
  *ctx->dictation().dictation_capture().lock() = capture(0.75f, std::numeric_limits<float>::quiet_NaN());
  auto meter = nlohmann::json::parse(call("get_meter").body);
  EXPECT_EQ(meter["rms"], 0.75);
  EXPECT_TRUE(meter["levels"][0].is_null());
  EXPECT_EQ(meter["levels"].size(), 48u);
  ctx->dictation().dictation_capture().lock()->reset();
  EXPECT_EQ(nlohmann::json::parse(call("get_meter").body)["rms"], 0.25);
}

TEST_F(CommandsTest, FolderAndPageCommandsGoThroughTheOpener) {
  set_up();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
  EXPECT_EQ(call("open_logs").body, "null");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
  EXPECT_EQ(call("open_settings_dir").body, "null");
  EXPECT_EQ(call("open_github", R"({"page":"Issues"})").body, "null");
  EXPECT_EQ(call("open_github", R"({"page":"issues"})").body, "null");
  using Opened = platform::probes::Opener::Opened;
  using Kind = platform::probes::Opener::Kind;
  const std::string page(platform::project_page_url);
  EXPECT_EQ(opener->opened(), (std::vector<Opened>{{Kind::path, (dir.path() / "logs").string()},
                                                   {Kind::path, dir.path().string()},
                                                   {Kind::url, page},
                                                   {Kind::url, page + "/issues"}}));

  opener->fail_with("xdg-open not found");
  EXPECT_EQ(call("open_audio_dir").body, R"({"code":"StorageFailed","detail":"xdg-open not found"})");
  // A file where the folder should be: the system's text.
  { std::ofstream(dir.path() / "logs2") << "x"; }
  std::filesystem::remove_all(dir.path() / "logs");
  { std::ofstream(dir.path() / "logs") << "x"; }
  opener->fail_with(std::nullopt);
  auto blocked = nlohmann::json::parse(call("open_logs").body);
  EXPECT_EQ(blocked["code"], "StorageFailed");
  EXPECT_FALSE(blocked["detail"].get<std::string>().empty());
}

TEST_F(CommandsTest, CopyTranscriptWritesTheClipboardOrAnswersBusy) {
  using platform::sim::Clipboard;
  murmia::testing::ClockScope<> clock;
  Clipboard::reset();
  EXPECT_EQ(call("copy_transcript", R"({"text":"héllo"})").body, "null");
  EXPECT_EQ(Clipboard::content().at(platform::cf_unicode_text),
            (std::vector<std::uint8_t>{'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0, 0, 0}));

  // Held by another program for 300 ms: 20 tries 10 ms apart are not enough. The call runs on its caller's
  // thread, so it gets a thread of its own while the manual clock is moved on.
  Clipboard::hold_until(clock->now() + std::chrono::milliseconds(300));
  std::optional<platform::IpcAnswer> busy;
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    busy = start("copy_transcript", R"({"text":"late"})").wait();
    answered = true;
  });
  // One step of 10 ms per try: the clock moves once a new try has been made and a caller sleeps, so a sleeper
  // that has not yet woken from the last step is not counted twice. Should the try's sleep have begun after a step
  // another sleeper made possible, no new try comes: after a while without one the clock moves on all the same.
  std::size_t tries_stepped = Clipboard::open_attempts();
  auto last_step = std::chrono::steady_clock::now();
  for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
       !answered && std::chrono::steady_clock::now() < give_up;) {
    const std::size_t tries = Clipboard::open_attempts();
    const bool stalled = std::chrono::steady_clock::now() - last_step > std::chrono::milliseconds(500);
    if ((tries > tries_stepped || stalled) && clock->sleepers() > 0) {
      tries_stepped = tries;
      last_step = std::chrono::steady_clock::now();
      clock->advance(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  caller.join();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body, R"({"code":"TextInsertionFailed","detail":"clipboard busy"})");
  EXPECT_EQ(Clipboard::open_attempts(), 21u) << "one try for the first copy, twenty for the second";
  auto missing = call("copy_transcript");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("text"), std::string::npos) << missing.body;
}

TEST_F(CommandsTest, NotificationsFollowTheSettingAndRuntimeInfoTheRecoveredFlag) {
  platform::sim::Toasts::reset();
  set_up(true);
  ctx->settings().lock()->notifications = false;
  EXPECT_EQ(call("show_system_notification", R"({"title":"Murmia","body":"off"})").body, "null");
  ctx->settings().lock()->notifications = true;
  EXPECT_EQ(call("show_system_notification", R"({"title":"Murmia","body":"on"})").body, "null");
  ASSERT_TRUE(platform::sim::Toasts::wait_for(1));
  auto shown = platform::sim::Toasts::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "on");
  EXPECT_EQ(
      call("get_runtime_info").body,
      fmt::format(R"({{"localBuild":false,"buildDate":"{}","settingsRecovered":true,"keyStore":"memory"}})", platform::program_build_date));
  EXPECT_EQ(platform::program_build_date, "2026-11-29");
  platform::sim::Toasts::reset();
}

TEST_F(CommandsTest, OverlayTimelineOnTheManualClock) {
  murmia::testing::ClockScope<> clock;
  set_up();
  const std::string nulls = R"({"hotkeyMs":null,"windowCreatedMs":null,"reactMountedMs":null,"firstFrameMs":null})";
  call("overlay_mark_frame", R"({"phase":"react"})");
  call("overlay_mark_frame", R"({"phase":"frame"})");
  EXPECT_EQ(call("overlay_timeline").body, nulls);
  EXPECT_EQ(call("overlay_timing").body, "null");

  mark_dictation_start(*ctx);
  EXPECT_EQ(call("overlay_timeline").body,
            R"({"hotkeyMs":0,"windowCreatedMs":null,"reactMountedMs":null,"firstFrameMs":null})");
  clock->advance(std::chrono::microseconds(12'999));
  mark_overlay_shown(*ctx);
  clock->advance(std::chrono::milliseconds(5));
  call("overlay_mark_frame", R"({"phase":"React"})");
  call("overlay_mark_frame", R"({"phase":"frame"})");
  clock->advance(std::chrono::milliseconds(5));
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
  EXPECT_EQ(elapsed_ms(t, t + std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(elapsed_ms(t + std::chrono::seconds(1), t), 0u);
  EXPECT_EQ(elapsed_ms(t, t), 0u);
}

}  // namespace
}  // namespace murmia::commands::testing
