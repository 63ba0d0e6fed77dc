// The dictation where the desktop or the machine does not play along: a microphone that hangs at its start or at
// its stop, a capture that outlives its cancelled start, the window in front at the stop and 40 ms after the
// start, and a thread or a random source that cannot be had. Time moves on the manual clock where a limit counts.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/capture/late_capture.h"
#include "app/delivery/insertion_target.h"
#include "app/dictation/late_dictation_capture.h"
#include "app/session/native_hud_handle.h"
#include "dictation_fixture.h"
#include "history/sqlite_db.h"
#include "platform/desktop.h"
#include "platform/sync.h"
#include "platform/test_desk.h"
#include "platform/test_switch.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/notification_probe.h"
#include "platform/testing/os_probe.h"
#include "platform/testing/thread_probe.h"
#include "platform/testing/window_probe.h"
#include "platform/webview_window.h"
#include "support/clock_scope.h"
#include "support/eventually.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

namespace test_desk = platform::test_desk;
using platform::probes::Notifications;
using platform::probes::Windows;

constexpr std::uint32_t editor_pid = 4242;
constexpr std::uint32_t editor_tid = 777;
constexpr std::uint32_t other_pid = 5151;
constexpr std::uint32_t other_tid = 888;

std::string field(const murmia::testing::CapturedRecord& record, std::string_view name) {
  for (const auto& [key, value] : record.fields) {
    if (key == name) return value;
  }
  return "<absent>";
}

std::size_t count_messages(LogCapture& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& m : logs.messages()) n += m == message;
  return n;
}

// A desktop with a foreign editor in front and the program's two windows, on the real clock.
class DictationDesktopTest : public DictationTest {
 protected:
  DictationDesktopTest() {
    // The program's own windows stand for its pages, as under the test switch: elsewhere on Windows a page is
    // shown in the browser's window, which these tests have none of.
    platform::set_test_config({});
    test_desk::reset_desktop();
    Notifications::reset();
    overlay_hwnd = *platform::create_webview_window(app, "overlay", "Murmia Overlay").hwnd();
    main_hwnd = *platform::create_webview_window(app, "main", "Murmia").hwnd();
    editor = test_desk::create_foreign_window("Notes", "Edit", editor_pid, editor_tid);
    other = test_desk::create_foreign_window("Browser", "Chrome_WidgetWin_1", other_pid, other_tid);
    test_desk::set_focus(editor);
  }
  ~DictationDesktopTest() override {
    Notifications::reset();
    Windows::reset();
    test_desk::reset_desktop();
    for (const platform::Hwnd own : {overlay_hwnd, main_hwnd}) platform::destroy_window(own);
  }

  // Whether the window carries the program's insertion mark (a system's window may hold properties of its own).
  bool marked(platform::Hwnd window) {
    const auto names = test_desk::window_property_names(window);
    return std::find(names.begin(), names.end(), session::insert_target_property_name()) != names.end();
  }
  // One of the program's own windows comes to the front, shown as it is while it is in use.
  void bring_own_forward(platform::Hwnd own) {
    Windows::set_state(own, {.visible = true, .focused = true});
    EXPECT_EQ(platform::get_foreground_window(), own);
  }
  std::int64_t row_count() {
    auto h = ctx->history().lock();
    auto stmt = h->db().prepare("SELECT COUNT(*) FROM recordings");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->integer(0).value_or(-1);
  }
  std::optional<session::InsertionTarget> target() { return ctx->dictation().insertion_target(); }
  // Waits until the stop has been handled and nothing of the dictation runs any more.
  void settle_stop() {
    ASSERT_TRUE(
        pump([&] { return !ctx->dictation().capture_stopping() && !in_state<session::state::StoppingRecording>(); }));
  }

  platform::Hwnd overlay_hwnd = 0;
  platform::Hwnd main_hwnd = 0;
  platform::Hwnd editor = 0;
  platform::Hwnd other = 0;
};

// The same on the manual clock, moved on by the test.
class DictationClockTest : public DictationDesktopTest {
 protected:
  ~DictationClockTest() override {
    // Sleepers still on the clock (a dismissal, a watcher, a cue) reach their deadline before the clock goes.
    for (int i = 0; i < 40; ++i) {
      clock->advance(250ms);
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    end_threads([this] { clock->advance(250ms); });
  }

  // Moves the clock `step` at a time, pumping the main loop, until `done` holds; false after `limit` of clock time.
  bool advance_until(const std::function<bool()>& done, platform::Duration step = 10ms,
                     platform::Duration limit = 30s) {
    for (platform::Duration moved{}; moved <= limit; moved += step) {
      for (int i = 0; i < 3; ++i) {
        loop.drain();
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
      }
      clock->advance(step);
    }
    return done();
  }
  // Cancels whatever runs and waits until nothing of it is left on the microphone.
  void cancel_and_settle() {
    EXPECT_EQ(call("cancel_dictation").body, "null");
    EXPECT_TRUE(advance_until([&] {
      return !ctx->dictation().capture_stopping() && !ctx->dictation().capture_starting() &&
             sim::Audio::live_streams() <= streams_before;
    }));
  }

  murmia::testing::ClockScope<platform::ManualClock> clock;
  // Streams an earlier test left running on the real clock are not this test's.
  const std::size_t streams_before = sim::Audio::live_streams();
};

TEST_F(DictationClockTest, AHungMicrophoneFailsAtTheStartLimitAndHoldsNewStartsUntilItEnds) {
  struct Case {
    const char* name;
    enum class Escape { none, before_limit, after_failure } escape;
    bool shows_failure;
    bool row_kept;
  };
  const Case cases[] = {
      {"no escape", Case::Escape::none, true, true},
      {"escape after the failure keeps the row the user saw", Case::Escape::after_failure, true, true},
      {"escape before the limit discards the cancelled row", Case::Escape::before_limit, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Notifications::reset();
    ctx->settings().lock()->notifications = false;
    auto latch = std::make_shared<sim::Latch>();
    sim::StreamScript hung;
    hung.start_latch = latch;
    sim::Audio::push_stream("{sim-capture-0}", hung);
    ASSERT_EQ(call("toggle_dictation").body, "null");
    const std::string id = active_id();
    ctx->settings().lock()->notifications = true;
    // The focus return and the start wait are on the clock; the limit counts from there.
    clock->wait_for_sleepers(2);
    clock->advance(7900ms);
    for (int i = 0; i < 20; ++i) {
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(in_state<session::state::StartingRecording>()) << "the start waits its whole limit";
    if (c.escape == Case::Escape::before_limit) {
      EXPECT_EQ(call("cancel_dictation").body, "null");
    }
    clock->advance(100ms);
    // The limit has passed: a current start fails, a cancelled one settles its cancelled row.
    ASSERT_TRUE(
        advance_until([&] { return c.shows_failure ? in_state<session::state::Failed>() : !row(id).has_value(); }));
    if (c.shows_failure) {
      const auto failed = std::get<session::state::Failed>(session::read_session_state(*ctx));
      EXPECT_EQ(failed.code, "AudioCaptureFailed");
      ASSERT_TRUE(Notifications::wait_for(1));
      auto stored = row(id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->status, history::RecordingStatus::failed);
      EXPECT_EQ(stored->last_error_code, std::optional<std::string>("AudioCaptureFailed"));
      EXPECT_TRUE(logs.contains("capture start failed error=Audio capture failed: microphone did not start in time"));
    }
    // The capture thread still holds the microphone: nothing new starts, whatever the state shows.
    EXPECT_TRUE(ctx->dictation().capture_starting());
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 1u);
    for (int i = 0; i < 2; ++i) {
      auto refused = call("toggle_dictation");
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.body, R"({"code":"TranscriptionInProgress"})");
    }
    if (c.escape == Case::Escape::after_failure) {
      EXPECT_EQ(call("cancel_dictation").body, "null");
    }

    latch->open();
    ASSERT_TRUE(advance_until([&] { return !ctx->dictation().capture_starting(); }));
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
    EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav")));
    EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav.tmp")));
    auto stored = row(id);
    if (c.row_kept) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->status, history::RecordingStatus::failed);
      EXPECT_EQ(stored->last_error_code, std::optional<std::string>("AudioCaptureFailed"));
    } else {
      EXPECT_TRUE(!stored || stored->last_error_code == std::optional<std::string>("Cancelled"));
    }
    EXPECT_EQ(Notifications::shown().size(), c.shows_failure ? 1u : 0u);

    ctx->settings().lock()->notifications = false;
    ASSERT_EQ(call("toggle_dictation").body, "null");
    ASSERT_TRUE(advance_until([&] { return in_state<session::state::Recording>(); }));
    cancel_and_settle();
    *ctx->session().lock() = session::state::Idle{};
    // The next case counts the sleepers of its own start: nothing of this one (the auto-stop watcher, a
    // dismissal) may still wait on the clock then, or that count is reached before the start waits at all.
    ASSERT_TRUE(advance_until([&] { return clock->sleepers() == 0; }));
  }
}

// After the length limit stopped a dictation, the user's next press is the stop they meant only while it comes
// soon after the cut; a press later than that starts a new dictation.
TEST_F(DictationClockTest, ThePressAfterALengthLimitStopStartsNothingOnlyWithinItsWindow) {
  struct Case {
    const char* name;
    platform::Duration after_cut;
    bool starts;
  };
  const Case cases[] = {
      {"at once", 0ms, false},
      {"at the window's end", limit_stop_press_window, false},
      {"just after the window", limit_stop_press_window + 1ms, true},
      {"minutes later", 10min, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Notifications::reset();
    ctx->settings().lock()->notifications = true;
    // What the save of a capture cut at its length limit leaves behind.
    const std::uint64_t generation = ctx->dictation().advance_session_generation();
    ctx->dictation().set_limit_stop(generation, clock->now());
    clock->advance(c.after_cut);

    ASSERT_EQ(call("toggle_dictation").body, "null");
    EXPECT_EQ(logs.contains("press after a length-limit stop starts no recording"), !c.starts);
    EXPECT_EQ(ctx->dictation().take_limit_stop().generation, 0u) << "only one press is ever taken as the stop";
    if (c.starts) {
      ASSERT_TRUE(advance_until([&] { return in_state<session::state::Recording>(); }));
      cancel_and_settle();
      *ctx->session().lock() = session::state::Idle{};
    } else {
      EXPECT_TRUE(in_state<session::state::Idle>());
      EXPECT_EQ(active_id(), "");
      ASSERT_TRUE(Notifications::wait_for(1));  // the cut is told again
    }
    ctx->settings().lock()->notifications = false;
  }
}

TEST_F(DictationClockTest, ALateCaptureOfACancelledStartThatOutlivesItsStopLimitIsSettledWhenItEnds) {
  LogCapture logs;
  auto start_latch = std::make_shared<sim::Latch>();
  auto drop_latch = std::make_shared<sim::Latch>();
  sim::StreamScript slow;
  slow.start_latch = start_latch;
  slow.drop_latch = drop_latch;
  sim::Audio::push_stream("{sim-capture-0}", slow);
  ASSERT_EQ(call("toggle_dictation").body, "null");
  const std::string id = active_id();
  // The capture thread is under way (its stream opened) before the cancel comes.
  ASSERT_TRUE(murmia::testing::eventually([] { return sim::Audio::opens("{sim-capture-0}") >= 1; }));
  EXPECT_EQ(call("cancel_dictation").body, "null");
  start_latch->open();
  // The start succeeds for a dictation that is gone; its stop hangs in the stream's release past 8 s.
  ASSERT_TRUE(advance_until([&] { return logs.contains("stale capture remains detached"); }, 100ms));
  EXPECT_TRUE(logs.contains("capture thread did not stop in time (8.000s)"));
  EXPECT_TRUE(ctx->dictation().capture_starting());
  EXPECT_EQ(call("toggle_dictation").body, R"({"code":"TranscriptionInProgress"})");
  drop_latch->open();
  ASSERT_TRUE(advance_until([&] { return !ctx->dictation().capture_starting(); }));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav")));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav.tmp")));
  auto stored = row(id);
  EXPECT_TRUE(!stored || stored->last_error_code == std::optional<std::string>("Cancelled"));
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  ASSERT_EQ(call("toggle_dictation").body, "null");
  ASSERT_TRUE(advance_until([&] { return in_state<session::state::Recording>(); }));
  cancel_and_settle();
}

TEST_F(DictationClockTest, AStaleStopPastItsLimitWithoutALateThreadFreesTheNextStartOnceTheCaptureHasEnded) {
  LogCapture logs;
  auto start_latch = std::make_shared<sim::Latch>();
  auto drop_latch = std::make_shared<sim::Latch>();
  sim::StreamScript slow;
  slow.start_latch = start_latch;
  slow.drop_latch = drop_latch;
  sim::Audio::push_stream("{sim-capture-0}", slow);
  ASSERT_EQ(call("toggle_dictation").body, "null");
  const std::string id = active_id();
  ASSERT_TRUE(murmia::testing::eventually([] { return sim::Audio::opens("{sim-capture-0}") >= 1; }));
  EXPECT_EQ(call("cancel_dictation").body, "null");
  start_latch->open();
  // The stale stop is under way (its joiner waits in the stream's release) before its limit can pass; the next
  // thread asked for is then its late-result thread, which cannot be had.
  for (int i = 0; i < 300; ++i) {
    loop.drain();
    std::this_thread::sleep_for(1ms);
  }
  platform::probes::fail_next_spawn(EAGAIN);
  ASSERT_TRUE(advance_until([&] { return logs.contains("stale capture remains detached"); }, 100ms));
  EXPECT_TRUE(platform::spawn(platform::ThreadOptions{}, [] {}).has_value()) << "the late-result thread was refused";
  // The capture still holds the microphone: the start stays pending and a new start is refused.
  EXPECT_TRUE(ctx->dictation().capture_starting());
  EXPECT_EQ(call("toggle_dictation").body, R"({"code":"TranscriptionInProgress"})");
  drop_latch->open();
  ASSERT_TRUE(advance_until([&] { return !ctx->dictation().capture_starting(); }));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav")));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav.tmp")));
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  ASSERT_EQ(call("toggle_dictation").body, "null");
  ASSERT_TRUE(advance_until([&] { return in_state<session::state::Recording>(); }));
  cancel_and_settle();
}

TEST_F(DictationClockTest, AStaleCaptureWhoseJoinerEndsWithoutAResultStillFreesTheNextStart) {
  // A cancelled start whose capture is still pending, as the stale stop leaves it after its limit.
  auto latch = std::make_shared<sim::Latch>();
  sim::StreamScript hung;
  hung.start_latch = latch;
  sim::Audio::push_stream("{sim-capture-0}", hung);
  ASSERT_EQ(call("toggle_dictation").body, "null");
  const std::string id = active_id();
  EXPECT_EQ(call("cancel_dictation").body, "null");
  latch->open();
  ASSERT_TRUE(advance_until([&] { return !ctx->dictation().capture_starting(); }));
  ctx->dictation().set_capture_starting(true);
  LogCapture logs;
  {
    auto [sender, receiver] = platform::oneshot<capture::CaptureJoin>();
    std::thread waiter(wait_stale_capture_end, std::move(receiver), StaleCaptureEnd{app, RecordingId(id), ctx});
    { auto gone = std::move(sender); }
    waiter.join();
  }
  EXPECT_FALSE(ctx->dictation().capture_starting());
  EXPECT_TRUE(logs.contains("capture result worker disconnected"));
  auto stored = row(id);
  EXPECT_TRUE(!stored || stored->last_error_code == std::optional<std::string>("Cancelled"));
  ASSERT_EQ(call("toggle_dictation").body, "null");
  ASSERT_TRUE(advance_until([&] { return in_state<session::state::Recording>(); }));
  cancel_and_settle();
}

TEST_F(DictationDesktopTest, TheStopRecordsTheWindowInFrontUnlessItIsTheProgramsOwn) {
  struct Case {
    const char* name;
    std::function<platform::Hwnd()> in_front;  // brings a window to the front at the stop and answers it
    bool replaced;                             // the target is the stop's window
    bool start_mark_kept;
  };
  const std::vector<Case> cases = {
      {"own window",
       [this] {
         bring_own_forward(overlay_hwnd);
         return overlay_hwnd;
       },
       false, true},
      {"another application",
       [this] {
         test_desk::set_focus(other);
         return other;
       },
       true, false},
      {"the same window",
       [this] {
         test_desk::set_focus(editor);
         return editor;
       },
       true, true},
      {"the native HUD, started with --native-hud",
       [this] {
         const platform::Hwnd hud = test_desk::create_foreign_window("Murmia Native HUD", "MurmiaNativeHud", 0, 0);
         auto handle = std::make_shared<session::NativeHudHandle>();
         handle->hwnd->store(hud);
         ctx->overlay().set_native_hud(handle);
         test_desk::set_focus(hud);
         return hud;
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_desk::set_focus(editor);
    ASSERT_EQ(call("toggle_dictation").body, "null");
    ASSERT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
    // Past the start's focus return, which would otherwise move the focus back to the target.
    std::this_thread::sleep_for(100ms);
    const session::InsertionTarget at_start = *target();
    EXPECT_EQ(at_start.root, editor);
    EXPECT_TRUE(marked(editor));
    const platform::Hwnd front = c.in_front();
    // The system moves the foreground in its own time (Wine by a message it posts): the stop comes once it has.
    ASSERT_TRUE(pump([&] { return platform::get_foreground_window() == front; }));
    LogCapture logs(LogCapture::Levels::every_level);
    ASSERT_EQ(call("toggle_dictation").body, "null");
    const std::optional<session::InsertionTarget> at_stop = target();
    ASSERT_TRUE(at_stop);
    EXPECT_EQ(at_stop->root, c.replaced ? front : editor);
    if (c.name == std::string_view("the same window")) {
      EXPECT_EQ(at_stop->window, at_start.window);
      EXPECT_EQ(at_stop->marker, at_start.marker);
    }
    EXPECT_EQ(marked(editor), c.start_mark_kept);
    std::vector<murmia::testing::CapturedRecord> selected;
    for (const auto& r : logs.records()) {
      if (r.message == "insertion target selected at explicit stop") selected.push_back(r);
    }
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(field(selected[0], "generation"), std::to_string(ctx->dictation().session_generation()));
    EXPECT_EQ(field(selected[0], "start_root"), std::to_string(editor));
    EXPECT_EQ(field(selected[0], "stop_root"), c.replaced ? std::to_string(front) : "<absent>");
    EXPECT_EQ(field(selected[0], "selected_root"), std::to_string(c.replaced ? front : editor));
    settle_stop();
    EXPECT_EQ(call("cancel_dictation").body, "null");
    // The cancelled dictation's work ends on its own threads; the next case's press would find it busy.
    ASSERT_TRUE(pump([&] { return !session::probe_session_activity(*ctx); }));
    *ctx->session().lock() = session::state::Idle{};
    for (auto window : {editor, other}) platform::remove_prop(window, session::insert_target_property_name());
    ctx->overlay().set_native_hud(nullptr);
  }
}

TEST_F(DictationDesktopTest, AnAutomaticStopKeepsTheTargetOfTheStart) {
  sim::StreamScript failing;
  failing.faults.push_back({sim::StreamFault::Kind::device_removed, 4800, std::nullopt});
  sim::Audio::push_stream("{sim-capture-0}", failing);
  LogCapture logs(LogCapture::Levels::every_level);
  ASSERT_EQ(call("toggle_dictation").body, "null");
  const session::InsertionTarget at_start = *target();
  test_desk::set_focus(other);
  // The stream goes away 100 ms in; the capture ends by itself and the watcher stops the dictation.
  ASSERT_TRUE(
      pump([&] { return !in_state<session::state::StartingRecording>() && !in_state<session::state::Recording>(); }));
  settle_stop();
  EXPECT_EQ(count_messages(logs, "insertion target selected at explicit stop"), 0u);
  EXPECT_EQ(count_messages(logs, "insertion target captured"), 1u) << "only the start recorded a target";
  EXPECT_EQ(at_start.root, editor);
  EXPECT_FALSE(marked(other));
}

TEST_F(DictationClockTest, AStopThatOutlivesItsLimitWaitsInStoppingWithOneToastAndTheLateResultGoesOn) {
  auto drop_latch = std::make_shared<sim::Latch>();
  sim::StreamScript sticky;
  sticky.drop_latch = drop_latch;
  sticky.source.kind = sim::AudioSource::Kind::tone;
  sim::Audio::push_stream("{sim-capture-0}", sticky);
  ASSERT_EQ(call("toggle_dictation").body, "null");
  const std::string id = active_id();
  ASSERT_TRUE(advance_until([&] { return in_state<session::state::Recording>(); }));
  (void)advance_until([&] { return false; }, 100ms, 1s);  // a second of audio
  ctx->settings().lock()->notifications = true;
  LogCapture logs;
  ASSERT_EQ(call("toggle_dictation").body, "null");
  EXPECT_TRUE(in_state<session::state::StoppingRecording>());
  ASSERT_TRUE(advance_until(
      [&] {
        return logs.contains("capture stop timed out; keep the recording reservation until the native worker exits");
      },
      100ms));
  ASSERT_TRUE(Notifications::wait_for(1));
  for (int i = 0; i < 50; ++i) {
    loop.drain();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Notifications::shown().size(), 1u);
  EXPECT_TRUE(in_state<session::state::StoppingRecording>());
  EXPECT_TRUE(ctx->dictation().capture_stopping());
  EXPECT_EQ(active_id(), id);
  // No second stop in that state.
  EXPECT_EQ(call("toggle_dictation").body, "null");
  EXPECT_TRUE(in_state<session::state::StoppingRecording>());
  const std::string timeout_toast = Notifications::shown().front().body;

  drop_latch->open();
  ASSERT_TRUE(advance_until([&] { return !ctx->dictation().capture_stopping(); }));
  ASSERT_TRUE(advance_until(
      [&] { return !in_state<session::state::StoppingRecording>() && !in_state<session::state::Saving>(); }));
  // The late capture was saved and handed to the pipeline, which fails for want of a key on this machine.
  EXPECT_TRUE(std::filesystem::exists(audio_dir() / (id + ".raw.wav")));
  auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_GT(stored->duration_ms, 0);
  std::size_t timeout_toasts = 0;
  for (const auto& t : Notifications::shown()) timeout_toasts += t.body == timeout_toast;
  EXPECT_EQ(timeout_toasts, 1u);
}

// A dictation starts with the editor in front; `arrange` runs within the 40 ms after which the start gives the
// focus back to its target when one of the program's own windows took it.
struct FocusReturnCase {
  const char* name;
  std::function<void()> arrange;
  bool restored;
};

class FocusReturnTest : public DictationClockTest {
 protected:
  void check(const FocusReturnCase& c) {
    SCOPED_TRACE(c.name);
    Windows::set_state(editor, {.visible = true});
    test_desk::set_focus(editor);
    ASSERT_EQ(call("toggle_dictation").body, "null");
    ASSERT_EQ(target()->root, editor);
    c.arrange();
    const platform::Hwnd before = platform::get_foreground_window();
    // The thread may not sleep yet when the start returns: the clock moves in small steps past its 40 ms.
    bool restored = false;
    for (int i = 0; i < 40 && !restored; ++i) {
      clock->advance(5ms);
      loop.drain();
      std::this_thread::sleep_for(2ms);
      restored = platform::get_foreground_window() == editor;
    }
    // Past its 40 ms the thread's restore takes as long as the desktop's messages to the windows take, and the
    // window in front is the main thread's: the loop keeps serving them.
    if (c.restored && !restored) {
      restored = murmia::testing::eventually([&] {
        loop.drain();
        return platform::get_foreground_window() == editor;
      });
    }
    EXPECT_EQ(restored, c.restored);
    if (!c.restored) {
      EXPECT_EQ(platform::get_foreground_window(), before);
    }
    cancel_and_settle();
    *ctx->session().lock() = session::state::Idle{};
  }
};

TEST_F(FocusReturnTest, FocusTakenByTheProgramsOwnWindowGoesBackToTheTarget) {
  const std::vector<FocusReturnCase> cases = {
      {"overlay in front", [this] { bring_own_forward(overlay_hwnd); }, true},
      {"main window in front", [this] { bring_own_forward(main_hwnd); }, true},
      {"target minimized",
       [this] {
         bring_own_forward(overlay_hwnd);
         Windows::set_state(editor, {.visible = true, .minimized = true});
       },
       false},
      // The main window, which the cancel leaves in front, where the overlay it hides would hand the front on.
      {"cancelled within 40 ms",
       [this] {
         bring_own_forward(main_hwnd);
         EXPECT_EQ(call("cancel_dictation").body, "null");
       },
       false},
      {"another application", [this] { test_desk::set_focus(other); }, false},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(FocusReturnTest, AnElevatedTargetDoesNotGetTheFocusBack) {
  check({"target elevated",
         [this] {
           bring_own_forward(overlay_hwnd);
           ASSERT_TRUE(test_desk::set_process_elevated(editor, true));
         },
         false});
}

// Arms a thread failure for the spawn that follows the nth "session://state" of the application.
class SpawnFailureTap {
 public:
  SpawnFailureTap(const platform::AppHandle& app, int nth) {
    platform::detail::set_event_tap(app, [nth, seen = std::make_shared<int>(0)](const platform::EventPayload& e) {
      if (e.name == "session://state" && ++*seen == nth) platform::probes::fail_next_spawn(EAGAIN);
    });
  }
};

TEST_F(DictationDesktopTest, AThreadOrARandomSourceThatCannotBeHadLeavesNoStuckStart) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    const char* answer;       // of the first toggle
    const char* failed_code;  // the state the dictation ends in; none: it records and stops as usual
    const char* detail;
    bool row;
    const char* log;  // what the failed spawn leaves in the log, when the dictation goes on without it
  };
  const std::vector<Case> cases = {
      {"focus return", [] { platform::probes::fail_next_spawn(EAGAIN); }, "null", nullptr, "", true,
       "could not start focus return"},
      {"capture start worker", [this] { SpawnFailureTap(app, 1); }, "null", "AudioCaptureFailed",
       "could not start the capture start worker", true, nullptr},
      {"auto-stop watcher", [this] { SpawnFailureTap(app, 2); }, "null", nullptr, "", true,
       "could not start auto-stop watcher"},
      {"explicit stop worker", [this] { SpawnFailureTap(app, 3); }, "null", "AudioCaptureFailed", "", true, nullptr},
      {"random source", [] { platform::probes::fail_random(EIO); },
       R"({"code":"StorageFailed","detail":"could not make a recording id)", "StorageFailed", "recording id", false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::int64_t rows_before = row_count();
    c.arm();
    auto first = call("toggle_dictation");
    EXPECT_EQ(first.body.substr(0, std::string_view(c.answer).size()), c.answer) << first.body;
    const std::string id = active_id();
    if (c.failed_code == nullptr || std::string_view(c.name) == "explicit stop worker") {
      ASSERT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
      ASSERT_EQ(call("toggle_dictation").body, "null");
    }
    ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_stopping() && !ctx->dictation().capture_starting(); }));
    if (c.failed_code) {
      ASSERT_TRUE(pump([&] { return in_state<session::state::Failed>(); }));
      const auto failed = std::get<session::state::Failed>(session::read_session_state(*ctx));
      EXPECT_EQ(failed.code, c.failed_code);
      EXPECT_TRUE(logs.contains(c.detail) || first.body.find(c.detail) != std::string::npos) << c.detail;
    } else {
      settle_stop();
      EXPECT_FALSE(in_state<session::state::StoppingRecording>());
    }
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
    const std::int64_t rows_after = row_count();
    EXPECT_EQ(rows_after, rows_before + (c.row ? 1 : 0));
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    if (!c.row) {
      // Nothing was reserved or written: the failure is shown without an overlay and dismissed 2 s later.
      loop.drain();
      EXPECT_FALSE(ctx->overlay().overlay().visible);
      EXPECT_TRUE(pump([&] { return in_state<session::state::Idle>(); }));
    }
    // Whatever failed, the next dictation starts.
    platform::detail::set_event_tap(app, {});
    *ctx->session().lock() = session::state::Idle{};
    ASSERT_EQ(call("toggle_dictation").body, "null");
    ASSERT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
    EXPECT_EQ(call("cancel_dictation").body, "null");
    ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_stopping() && !ctx->dictation().capture_starting(); }));
    *ctx->session().lock() = session::state::Idle{};
  }
}

}  // namespace
}  // namespace murmia::dictation::testing
