// The dictation's main roads: toggles by state, the meter hand-over, the overlay's guarded cancel, a cancelled
// start, the microphone fallback and a failed history write.
#include "app/dictation/dictation_control.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/session/publication.h"
#include "commands/dispatcher.h"
#include "dictation_fixture.h"
#include "history/sqlite_db.h"
#include "platform/runtime.h"
#include "platform/testing/audio_probe.h"
#include "platform/testing/invoke_probe.h"
#include "platform/webview_window.h"
#include "support/eventually.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

// The first toggle is checked at its answer and again once Recording is reached, because the id,
// the row and the overlay exist before the microphone runs. The second toggle is the stop,
// followed until the audio file is in place.
TEST_F(DictationTest, ToggleTwiceRecordsIntoTheAudioFolderAndStops) {
  auto first = call("toggle_dictation");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "null");
  // active_id gives an empty string when no recording is active, so the length check also proves
  // that one is. The id is kept here because the row and both file names below are built from it.
  const std::string id = active_id();
  ASSERT_EQ(id.size(), 36u);
  auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->raw_audio_path, id + ".raw.wav");
  EXPECT_EQ(stored->status, history::RecordingStatus::processing);
  EXPECT_EQ(stored->model, "gpt-transcribe");
  EXPECT_EQ(stored->provider, "openai");
  EXPECT_EQ(session_event_names(),
            (std::vector<std::string>{"session://state", "overlay://snapshot", "history://changed"}));
  const session::OverlayCounters overlay = ctx->overlay().overlay();
  EXPECT_TRUE(overlay.visible);
  EXPECT_EQ(overlay.generation, ctx->dictation().session_generation());

  ASSERT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
  EXPECT_FALSE(ctx->dictation().capture_starting());
  // The reservation and the starting flag last only until the capture runs; one left over would
  // make a later press be refused as busy.
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  std::this_thread::sleep_for(100ms);

  auto second = call("toggle_dictation");
  EXPECT_EQ(second.body, "null");
  // Holds for every state but Recording: the stop may already have moved past StoppingRecording by
  // the time call returns, since call drains the main loop while it waits.
  EXPECT_TRUE(in_state<session::state::StoppingRecording>() || !in_state<session::state::Recording>());
  // The files are looked at only after the stop has finished; before that the audio may not yet
  // stand under its final name.
  ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_stopping(); }));
  EXPECT_TRUE(std::filesystem::exists(audio_dir() / (id + ".raw.wav")));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav.tmp")));
  EXPECT_FALSE(in_state<session::state::StoppingRecording>());
}

// Each case sets the session state directly, adds at most one obstacle and presses once. A press
// during running work is answered null and ignored, an obstacle met from Idle is refused with a
// code, and a finished or failed session starts anew.
TEST_F(DictationTest, ToggleByStateDisclosureAndBusyCause) {
  struct Case {
    const char* name;
    session::SessionState state;
    std::function<void(session::AppContext&)> arrange;
    const char* code;  // none: answered null
    bool starts;
  };
  const std::vector<Case> cases = {
      {"transcribing", session::state::Transcribing{1}, {}, nullptr, false},
      {"retry waiting", session::state::RetryWaiting{1, 500}, {}, nullptr, false},
      {"saving", session::state::Saving{}, {}, nullptr, false},
      {"processing", session::state::ProcessingAudio{}, {}, nullptr, false},
      {"starting", session::state::StartingRecording{}, {}, nullptr, false},
      {"stopping", session::state::StoppingRecording{}, {}, nullptr, false},
      {"disclosure", session::state::Idle{},
       [](session::AppContext& c) { c.settings().lock()->first_run_complete = false; }, "DisclosureRequired", false},
      {"comparison records", session::state::Idle{},
       [](session::AppContext& c) { c.comparison().set_compare_recording(true); }, "TranscriptionInProgress", false},
      {"text delivery", session::state::Idle{},
       [](session::AppContext& c) { c.dictation().set_delivery_running(true); }, "TranscriptionInProgress", false},
      {"update installs", session::state::Idle{},
       [](session::AppContext& c) { c.updates().set_update_installing(true); }, "TranscriptionInProgress", false},
      {"closing", session::state::Idle{}, [](session::AppContext& c) { c.exit().set_exit_in_progress(true); },
       "TranscriptionInProgress", false},
      {"meter in transition", session::state::Idle{},
       [](session::AppContext& c) { c.aux().set_meter_transition(true); }, "TranscriptionInProgress", false},
      {"completed", session::state::Completed{}, {}, nullptr, true},
      {"failed", session::state::Failed{"m", "StorageFailed"}, {}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ctx->session().lock() = c.state;
    // An empty std::function throws when called, so cases without an obstacle must be skipped
    // here.
    if (c.arrange) c.arrange(*ctx);
    // Read after the arrangement, so that only the press itself can account for a change: a start
    // raises the generation by exactly one, any other answer leaves it.
    const std::uint64_t before = ctx->dictation().session_generation();
    auto answer = call("toggle_dictation");
    if (c.code) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_NE(answer.body.find(c.code), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, "null");
    }
    if (c.starts) {
      EXPECT_TRUE(in_state<session::state::StartingRecording>());
      EXPECT_EQ(ctx->dictation().session_generation(), before + 1);
      ASSERT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
      EXPECT_EQ(call("cancel_dictation").body, "null");
      // Both flags have to clear before the next case, since a cancelled capture that still holds
      // the microphone would itself get a press refused.
      ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_stopping() && !ctx->dictation().capture_starting(); }));
    } else {
      EXPECT_EQ(ctx->dictation().session_generation(), before);
      // The comparison covers the state's values too: RetryWaiting{1, 500} must come back with the
      // same attempt data, not merely as the same kind.
      EXPECT_EQ(read_session_state(*ctx), c.state);
    }
    // Back to rest for the next case.
    ctx->settings().lock()->first_run_complete = true;
    ctx->comparison().set_compare_recording(false);
    ctx->dictation().set_delivery_running(false);
    ctx->updates().set_update_installing(false);
    ctx->exit().set_exit_in_progress(false);
    ctx->aux().set_meter_transition(false);
    *ctx->session().lock() = session::state::Idle{};
  }
}

TEST_F(DictationTest, ARunningMeterIsTakenOverAndStoppedFirst) {
  auto meter = capture::start_capture_thread(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(meter.has_value());
  // The guard is shared separately from the handle, so its finished flag can still be read after
  // the toggle has taken the meter's capture away.
  std::shared_ptr<capture::CaptureDiscardGuard> guard = (*meter)->guard;
  ctx->aux().meter_capture().put(*meter);
  // Overwriting the result with an error drops the test's own hold on the capture; otherwise this
  // variable would keep the handle alive after the toggle took it from the slot.
  meter = std::unexpected(capture::CaptureStartFailure{AppError(ErrorKind::Cancelled)});
  EXPECT_EQ(call("toggle_dictation").body, "null");
  EXPECT_EQ(ctx->aux().meter_capture().peek(), nullptr);
  ASSERT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
  // Checked without further waiting: by the time the dictation records, the meter's capture must
  // already have ended.
  EXPECT_TRUE(guard->capture_finished.load());
}

TEST_F(DictationTest, AHistoryWriteFailedByATriggerHidesTheOverlayAndRestsIdleLater) {
  // The trigger aborts every insert into recordings while reads go on working. The history lock is
  // a temporary and is released before the toggle needs the store.
  ASSERT_TRUE(ctx->history().lock()->db().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON recordings BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto answer = call("toggle_dictation");
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find("StorageFailed"), std::string::npos) << answer.body;
  EXPECT_TRUE(in_state<session::state::Failed>());
  // The start fails after it has begun to claim things, so the reservation, the starting flag, the
  // active id and the armed cancel must all be given back.
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  EXPECT_FALSE(ctx->dictation().capture_starting());
  EXPECT_FALSE(ctx->dictation().active_recording_id().has_value());
  EXPECT_FALSE(ctx->dictation().pipeline_cancel_armed());
  // Work the failure posted to the main loop has to run before the overlay's visibility is read.
  loop.drain();
  EXPECT_FALSE(ctx->overlay().overlay().visible);
  {
    // The lock is confined to this block, so it is not held while the loop is pumped below.
    auto h = ctx->history().lock();
    auto page = h->db().exec("SELECT 1");  // the store stays usable
    EXPECT_TRUE(page.has_value());
  }
  EXPECT_TRUE(pump([&] { return in_state<session::state::Idle>(); }));
}

// A cancel from the overlay names the generation and epoch it was shown. It takes effect only if
// both are current, the overlay is visible and the session is active; otherwise it changes
// nothing.
TEST_F(DictationTest, OverlayCancelGuardTable) {
  struct Case {
    const char* name;
    std::function<std::string(session::AppContext&)> args;  // from the current snapshot
    std::function<void(session::AppContext&)> arrange;
    bool cancels;
  };
  // Doubled braces are literal ones in fmt, so args_of(7, 3) gives {"generation":7,"epoch":3}.
  auto args_of = [](std::uint64_t generation, std::uint64_t epoch) {
    return fmt::format(R"({{"generation":{},"epoch":{}}})", generation, epoch);
  };
  const std::vector<Case> cases = {
      {"current",
       [&](session::AppContext& c) { return args_of(c.overlay().overlay().generation, c.overlay().overlay().epoch); },
       {},
       true},
      {"stale epoch",
       [&](session::AppContext& c) {
         // The loop raises both counters before this runs, so subtracting one gives the previous
         // value and does not wrap below zero.
         return args_of(c.overlay().overlay().generation, c.overlay().overlay().epoch - 1);
       },
       {},
       false},
      {"stale generation",
       [&](session::AppContext& c) {
         return args_of(c.overlay().overlay().generation - 1, c.overlay().overlay().epoch);
       },
       {},
       false},
      {"hidden",
       [&](session::AppContext& c) { return args_of(c.overlay().overlay().generation, c.overlay().overlay().epoch); },
       [](session::AppContext& c) {
         c.overlay().change_overlay([&](session::OverlayCounters& o) { o.visible = false; });
       },
       false},
      {"inactive",
       [&](session::AppContext& c) { return args_of(c.overlay().overlay().generation, c.overlay().overlay().epoch); },
       [](session::AppContext& c) { *c.session().lock() = session::state::Completed{}; }, false},
      {"minus one", [](session::AppContext&) { return std::string(R"({"generation":-1,"epoch":1})"); }, {}, false},
      {"fraction", [](session::AppContext&) { return std::string(R"({"generation":1.5,"epoch":1})"); }, {}, false},
      {"text", [](session::AppContext&) { return std::string(R"({"generation":"7","epoch":1})"); }, {}, false},
      {"missing", [](session::AppContext&) { return std::string(R"({"epoch":1})"); }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh generation for each case keeps a cancel accepted earlier from counting in this one.
    const std::uint64_t generation = ctx->dictation().advance_session_generation();
    {
      ctx->overlay().change_overlay([&](session::OverlayCounters& overlay) {
        overlay.generation = generation;
        overlay.epoch += 1;
        overlay.visible = true;
      });
    }
    *ctx->session().lock() = session::state::Transcribing{1};
    if (c.arrange) c.arrange(*ctx);
    // Taken after the arrangement, so the inactive case is compared with Completed and not with
    // the Transcribing set above.
    const session::SessionState before = read_session_state(*ctx);
    auto answer = call("cancel_overlay_dictation", c.args(*ctx), "overlay");
    // These cases are recognised by their names, so renaming one in the table means renaming it
    // here. The string_view makes the comparison one of text and not of pointers.
    const bool bad_argument = std::string_view(c.name) == "minus one" || std::string_view(c.name) == "fraction" ||
                              std::string_view(c.name) == "text" || std::string_view(c.name) == "missing";
    if (bad_argument) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_NE(answer.body.find("generation"), std::string::npos) << answer.body;
    } else {
      // An ignored cancel is answered null just like an accepted one; only the generation below
      // tells them apart, going from 7 to 8 when accepted and staying at 7 when not.
      EXPECT_EQ(answer.body, "null");
    }
    EXPECT_EQ(ctx->dictation().session_generation(), c.cancels ? generation + 1 : generation);
    if (!c.cancels) {
      EXPECT_EQ(session::read_session_state(*ctx), before);
    }
    loop.drain();
  }
}

TEST_F(DictationTest, ACancelDuringTheStartHandsTheLateCaptureToTheStaleWorker) {
  auto latch = std::make_shared<sim::Latch>();
  sim::StreamScript hung;
  // The stream's start waits on the latch, which holds the dictation in its starting phase until
  // the test opens it. The script must be queued before the toggle opens the microphone.
  hung.start_latch = latch;
  sim::Audio::push_stream("{sim-capture-0}", hung);
  EXPECT_EQ(call("toggle_dictation").body, "null");
  const std::string id = active_id();
  EXPECT_EQ(call("cancel_dictation").body, "null");
  // The cancel is answered at once, but the flag stays set because the capture thread is still
  // waiting on the latch.
  EXPECT_TRUE(ctx->dictation().capture_starting());
  // Refused while the cancelled start still holds the microphone.
  EXPECT_NE(call("toggle_dictation").body.find("TranscriptionInProgress"), std::string::npos);
  latch->open();
  ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_starting(); }));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav")));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (id + ".raw.wav.tmp")));
  auto stored = row(id);
  // Either outcome is accepted: the cancelled row is gone, or it remains with the code Cancelled.
  EXPECT_TRUE(!stored || stored->last_error_code == std::optional<std::string>("Cancelled"));
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  EXPECT_EQ(call("toggle_dictation").body, "null");
  EXPECT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
}

TEST_F(DictationTest, AMissingMicrophoneFallsBackAndRewritesTheSetting) {
  struct Case {
    const char* name;
    std::string device;
    std::optional<std::string> changed_meanwhile;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing", "{gone-mic}", std::nullopt, "default"},
      {"empty", "", std::nullopt, "default"},
      {"changed meanwhile", "{gone-mic}", "{other-mic}", "{other-mic}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holding the start leaves time to change the setting after the toggle has read the device but
    // before the fallback could write it back.
    auto latch = std::make_shared<sim::Latch>();
    sim::StreamScript held;
    held.start_latch = latch;
    sim::Audio::push_stream("{sim-capture-0}", held);
    ctx->settings().lock()->input_device = c.device;
    // Edits through lock() do not raise write_seq, which is why the third case expects the same
    // number despite its own edit.
    const std::uint64_t seq = ctx->settings().get().write_seq;
    // A new log for each case, so the count below holds only this start's events.
    events = platform::probes::EventLog::attach(app);
    EXPECT_EQ(call("toggle_dictation").body, "null");
    if (c.changed_meanwhile) ctx->settings().lock()->input_device = *c.changed_meanwhile;
    latch->open();
    ASSERT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
    EXPECT_EQ(ctx->settings().get().input_device, c.expected);
    const bool rewritten = !c.changed_meanwhile;
    EXPECT_EQ(ctx->settings().get().write_seq, rewritten ? seq + 1 : seq);
    EXPECT_EQ(events->named("settings://changed").size(), rewritten ? 2u : 0u);
    if (rewritten) {
      EXPECT_TRUE(std::filesystem::exists(ctx->settings_path));
    }
    EXPECT_EQ(call("cancel_dictation").body, "null");
    ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_stopping() && !ctx->dictation().capture_starting(); }));
    *ctx->session().lock() = session::state::Idle{};
  }
}

}  // namespace
}  // namespace murmia::dictation::testing
