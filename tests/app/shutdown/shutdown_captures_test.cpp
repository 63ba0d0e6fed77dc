// Quitting with each owner of the microphone busy, on the manual clock with the real journal, history file and
// WAV files: the dictation's recording kept as interrupted, the auxiliary captures stopped and deleted with their
// flags cleared, workers that cannot start, and the hand-overs around a comparison or auxiliary start.
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/aux_capture_stop.h"
#include "app/capture/capture_handover.h"
#include "app/capture/deferred_exit.h"
#include "app/dictation/dictation_control.h"
#include "app/session/publication.h"
#include "app/session/session_fixture.h"
#include "app/session/session_journal.h"
#include "app/shutdown/shutdown.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/thread_probe.h"
#include "support/clock_scope.h"
#include "support/eventually.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using murmia::testing::eventually;

class ExitCaptures : public SessionTest {
 protected:
  ExitCaptures() {
    (void)session::testing::journal_count("");
    (void)ctx->exit().keep_first_exit_request(session::ExitRequest{session::ExitRequest::exit, 3});
    install_dictation_shell_hooks(DictationShellHooks{[this](const platform::AppHandle&) { ++compare_published; }});
  }
  ~ExitCaptures() override { install_dictation_shell_hooks({}); }

  std::filesystem::path wav(const std::string& name) const { return audio_dir() / name; }

  // A capture thread with its real WAV (and ".wav.tmp" companion) that ends once asked to stop, but not while
  // `hold` is set; a capture without a file when `name` is empty.
  std::shared_ptr<capture::CaptureHandle> capture(const std::string& name, std::shared_ptr<std::atomic<bool>> hold) {
    std::optional<std::filesystem::path> path;
    if (!name.empty()) {
      path = wav(name);
      write_wav(*path, 1000);
      write_wav(audio_dir() / (name + ".tmp"), 10);
    }
    auto handle = std::make_shared<capture::CaptureHandle>();
    handle->guard = std::make_shared<capture::CaptureDiscardGuard>(path);
    auto stop = handle->stop;
    auto thread = platform::spawn(platform::ThreadOptions{}, [stop, hold, path]() -> capture::CaptureResult {
      while (!stop->load() || hold->load()) std::this_thread::sleep_for(1ms);
      audio::CaptureOutcome outcome;
      if (path) outcome.path = *path;
      outcome.duration_ms = 1000;
      return outcome;
    });
    EXPECT_TRUE(thread.has_value());
    handle->thread = std::move(*thread);
    return handle;
  }
  std::shared_ptr<std::atomic<bool>> released() { return std::make_shared<std::atomic<bool>>(false); }
  std::shared_ptr<std::atomic<bool>> held() { return std::make_shared<std::atomic<bool>>(true); }
  std::string id_wav() const { return std::string(session::testing::recording_id) + ".raw.wav"; }
  void recording(std::shared_ptr<capture::CaptureHandle> handle) {
    insert_row();
    ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
    ctx->dictation().dictation_capture().put(std::move(handle));
  }
  bool quit_within(platform::Duration limit) {
    return loop.pump_until([&] { return loop.quit_code().has_value(); }, platform::sys_clock().now() + limit);
  }

  ClockScope<> clock;
  std::atomic<int> compare_published{0};
};

TEST_F(ExitCaptures, QuitWhileIdleIsDispatchedWithoutAWait) {
  const auto started = session::testing::journal_count("shutdown_started");
  const auto ready = journal_count("shutdown_cleanup_ready");
  const auto deferred = journal_count("shutdown_cleanup_deferred");
  std::thread shutdown([&] { shutdown::request_exit_after_capture_cleanup(app); });
  shutdown.join();  // no 100 ms sleep on the manual clock, or this would never return
  EXPECT_EQ(journal_count("shutdown_started"), started + 1);
  EXPECT_EQ(journal_count("shutdown_cleanup_ready"), ready + 1);
  EXPECT_EQ(journal_count("shutdown_cleanup_deferred"), deferred);
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
  EXPECT_FALSE(events->named("session://state").empty());
  ASSERT_TRUE(quit_within(5s));
  EXPECT_EQ(loop.quit_code(), 3);
}

// The dictation in each phase the exit can find it in: the row ends interrupted, and the exit waits for the
// work still under way.
TEST_F(ExitCaptures, QuitDuringADictationKeepsItsRecordingAsInterrupted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> finish;  // the work still under way ends
    bool audio;                    // the capture's summary reaches the row
  };
  platform::CancelSignal pipeline;
  const Case cases[] = {
      {"recording", [&] { recording(capture(id_wav(), released())); }, [] {}, true},
      {"explicit stop under way",
       [&] {
         insert_row();
         ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
         ctx->dictation().set_capture_stopping(true);
         *ctx->session().lock() = session::state::StoppingRecording{};
       },
       [&] { ctx->dictation().set_capture_stopping(false); }, false},
      {"transcribing",
       [&] {
         insert_row();
         ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
         ctx->dictation().set_pipeline_cancel(platform::CancelOwner(pipeline));
         ctx->recordings().claim_transcription(RecordingId(recording_id));
         *ctx->session().lock() = session::state::Transcribing{1};
       },
       [&] {
         EXPECT_TRUE(pipeline.is_cancelled());
         ctx->recordings().clear_running_transcriptions();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    shutdown::stop_captures_for_exit(app, *ctx);
    EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)) ||
                std::holds_alternative<session::state::StoppingRecording>(read_session_state(*ctx)));
    EXPECT_FALSE(ctx->dictation().active_recording_id().has_value());
    if (!c.audio) {
      // Stored at once; the exit waits for what is still running.
      EXPECT_EQ(row()->status, history::RecordingStatus::interrupted);
      EXPECT_FALSE(capture::complete_deferred_exit(app, *ctx));
    }
    c.finish();
    ASSERT_TRUE(eventually([&] { return capture::complete_deferred_exit(app, *ctx); }));
    const auto found = row();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, history::RecordingStatus::interrupted);
    EXPECT_EQ(found->last_error_code, "Interrupted");
    if (c.audio) {
      EXPECT_EQ(found->duration_ms, 1000);
      EXPECT_TRUE(std::filesystem::exists(wav(id_wav())));
    }
    EXPECT_FALSE(ctx->dictation().capture_stopping());
    ASSERT_TRUE(quit_within(5s));
    // The next phase starts from a fresh exit.
    (void)history::delete_recording_rows(*ctx->history().lock(), session::testing::recording_id);
    ctx->exit().set_exit_dispatched(false);
    ctx->exit().set_exit_in_progress(false);
    ctx->exit().set_exit_cleanup_requested(false);
  }
}

TEST_F(ExitCaptures, AHungMicrophoneIsInterruptedAfterEightSecondsAndTheExitForcedAtThirty) {
  LogCapture logs;
  auto hold = held();
  recording(capture(id_wav(), hold));
  const auto forced = session::testing::journal_count("forced_shutdown_requested");
  std::thread shutdown([&] { shutdown::request_exit_after_capture_cleanup(app); });
  clock->wait_for_sleepers(2);  // the worker's 8 s wait and the 100 ms check
  clock->advance(8s);
  ASSERT_TRUE(eventually([&] { return row() && row()->status == history::RecordingStatus::interrupted; }));
  EXPECT_TRUE(eventually([&] {
    return logs.contains(
        "WARN murmia_lib::app::session capture remains detached during shutdown; its late result will update history "
        "error=Audio capture failed: capture thread did not stop in time (8.000s); it remains detached until native "
        "capture exits");
  }));
  EXPECT_TRUE(ctx->dictation().capture_stopping());
  for (int i = 0; i < 220 && !ctx->exit().exit_dispatched(); ++i) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1 || ctx->exit().exit_dispatched(); }));
    if (!ctx->exit().exit_dispatched()) clock->advance(capture::exit_cleanup_poll);
  }
  shutdown.join();
  EXPECT_TRUE(ctx->exit().exit_forced());
  EXPECT_EQ(journal_count("forced_shutdown_requested"), forced + 1);
  ASSERT_TRUE(quit_within(5s));

  // The late result still updates the row with its audio.
  hold->store(false);
  ASSERT_TRUE(eventually([&] { return !ctx->dictation().capture_stopping(); }));
  EXPECT_EQ(row()->duration_ms, 1000);
}

// Each auxiliary owner, its capture ending in time, after the 8 s limit, or with its joiner gone before it
// delivered: the capture is stopped, its audio deleted, its busy flag cleared and the page told.
TEST_F(ExitCaptures, QuitStopsEachAuxiliaryCaptureAndClearsItsFlag) {
  enum class End { in_time, late, joiner_gone };
  struct Owner {
    const char* name;
    session::CaptureSlot& slot;
    std::string file;
    std::function<bool()> busy;
  };
  ctx->comparison().set_compare_nonce(4);
  const Owner owners[] = {
      {"filter sample", ctx->aux().filter_sample_capture(), "filter-sample.wav",
       [&] { return ctx->aux().filter_sample_running(); }},
      {"comparison", ctx->comparison().compare_capture(), "model-compare.4.listen.wav",
       [&] { return ctx->comparison().compare_record().recording; }},
      {"input meter", ctx->aux().meter_capture(), "", [&] { return ctx->aux().meter_transition(); }},
  };
  for (const auto& o : owners) {
    for (const End end : {End::in_time, End::late, End::joiner_gone}) {
      SCOPED_TRACE(std::string(o.name) + (end == End::in_time ? " in time" : end == End::late ? " late" : " joiner"));
      events = platform::probes::EventLog::attach(app);
      compare_published = 0;
      // Held while stopped with its joiner gone, so the stop surely needs a joiner; released afterwards.
      auto hold = end == End::in_time ? released() : held();
      auto handle = capture(o.file, hold);
      if (end == End::joiner_gone) {
        // Stopped directly, so the failed spawn is the joiner's.
        if (&o.slot == &ctx->aux().filter_sample_capture()) ctx->aux().set_filter_sample_running(true);
        if (&o.slot == &ctx->comparison().compare_capture()) ctx->comparison().set_compare_recording(true);
        if (&o.slot == &ctx->aux().meter_capture()) ctx->aux().set_meter_transition(true);
        LogCapture logs;
        platform::probes::fail_next_spawn(EAGAIN);
        capture::FinishAction finish;
        if (&o.slot == &ctx->comparison().compare_capture()) {
          finish = [&] {
            capture::clear_compare_recording_if_owner(*ctx, 4);
            capture::publish_compare_state_hook(app);
          };
        } else if (&o.slot == &ctx->aux().meter_capture()) {
          finish = [&] { ctx->aux().set_meter_transition(false); };
        } else {
          finish = [&] {
            ctx->aux().set_filter_sample_running(false);
            (void)session::emit_filter_sample(app, false);
          };
        }
        capture::stop_auxiliary_capture(app, ctx, std::move(handle), std::move(finish));
        EXPECT_TRUE(
            logs.contains("auxiliary capture did not finish cleanly during shutdown error=Audio capture "
                          "failed: capture result worker disconnected"));
        EXPECT_FALSE(o.busy()) << "the finish ran at once";
        hold->store(false);
      } else {
        o.slot.put(handle);
        shutdown::stop_captures_for_exit(app, *ctx);
        EXPECT_EQ(o.slot.peek(), nullptr);
        if (end == End::late) {
          ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
          EXPECT_TRUE(o.busy());
          clock->advance(8s);
          std::this_thread::sleep_for(20ms);
          EXPECT_TRUE(o.busy()) << "the late waiter owns the finish";
          hold->store(false);
        }
      }
      ASSERT_TRUE(eventually([&] { return !o.busy(); }));
      if (!o.file.empty()) {
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(wav(o.file)); }));
        // The capture thread lets go of its part file when it ends, which may come after the finish.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(wav(o.file + ".tmp")); }));
      }
      if (&o.slot == &ctx->aux().filter_sample_capture()) {
        EXPECT_EQ(events->named("filter://sample").size(), 1u);
      }
      if (&o.slot == &ctx->comparison().compare_capture()) EXPECT_EQ(compare_published.load(), 1);
      ctx->exit().set_exit_in_progress(false);
      ctx->exit().set_exit_cleanup_requested(false);
    }
  }
}

// A worker of the first pass that cannot start: the capture counts as done at once, nothing is stopped on the
// first pass's thread, and the exit still ends well within its 30 s.
TEST_F(ExitCaptures, AWorkerThatCannotStartCountsItsCaptureAsDone) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<capture::CaptureHandle>)> place;
    std::function<bool()> busy;
  };
  const Case cases[] = {
      {"dictation", [&](auto h) { recording(std::move(h)); },
       [&] { return ctx->dictation().capture_stopping() || ctx->recordings().transcriptions_running(); }},
      {"filter sample", [&](auto h) { ctx->aux().filter_sample_capture().put(std::move(h)); },
       [&] { return ctx->aux().filter_sample_running(); }},
      {"comparison", [&](auto h) { ctx->comparison().compare_capture().put(std::move(h)); },
       [&] { return ctx->comparison().compare_record().recording; }},
      {"input meter", [&](auto h) { ctx->aux().meter_capture().put(std::move(h)); },
       [&] { return ctx->aux().meter_transition(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto hold = held();  // a capture that never ends while the test looks
    c.place(capture("", hold));
    platform::probes::fail_next_spawn(EAGAIN);
    shutdown::stop_captures_for_exit(app, *ctx);
    EXPECT_FALSE(c.busy());
    EXPECT_TRUE(logs.contains("did not finish cleanly during shutdown"));
    if (std::string(c.name) == "dictation") {
      EXPECT_EQ(row()->status, history::RecordingStatus::interrupted);
      (void)history::delete_recording_rows(*ctx->history().lock(), session::testing::recording_id);
    }
    EXPECT_TRUE(capture::complete_deferred_exit(app, *ctx));
    ASSERT_TRUE(quit_within(5s));
    hold->store(false);
    ctx->exit().set_exit_dispatched(false);
    ctx->exit().set_exit_in_progress(false);
    ctx->exit().set_exit_cleanup_requested(false);
  }
}

TEST_F(ExitCaptures, ComparisonHandOverAndTimedOutStartsKeepToTheirTokens) {
  struct Case {
    const char* name;
    std::uint64_t nonce_now;
    bool recording;
    bool closing;
    bool installed;
  };
  const Case cases[] = {
      {"wanted", 5, true, false, true},
      {"stopped meanwhile", 5, false, false, false},
      {"closing", 5, true, true, false},
      {"replaced by a newer clip", 6, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    compare_published = 0;
    {
      auto compare = ctx->comparison().compare_record();
      compare.nonce = c.nonce_now;
      compare.recording = c.recording;
      ctx->comparison().set_compare_record(std::move(compare));
    }
    ctx->exit().set_exit_in_progress(c.closing);
    ctx->aux().set_capture_start_reservations(1);
    auto handle = capture("model-compare.5.listen.wav", released());
    auto answer = capture::install_compare_capture(ctx, 5, handle, app);
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u) << "given back once";
    if (c.installed) {
      EXPECT_TRUE(answer.has_value());
      EXPECT_EQ(ctx->comparison().compare_capture().peek(), handle);
      EXPECT_EQ(compare_published.load(), 0);
      ctx->comparison().compare_capture().put(nullptr);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), ErrorKind::Cancelled);
      EXPECT_EQ(ctx->comparison().compare_capture().peek(), nullptr);
      EXPECT_FALSE(std::filesystem::exists(wav("model-compare.5.listen.wav")));
      EXPECT_EQ(compare_published.load(), 1);
      // Only its own clip loses the recording flag.
      EXPECT_EQ(ctx->comparison().compare_record().recording, c.recording && c.nonce_now != 5);
    }
    handle.reset();
  }
  ctx->exit().set_exit_in_progress(false);

  // A timed-out comparison start clears only its own clip.
  ctx->comparison().set_compare_nonce(8);
  ctx->comparison().set_compare_recording(true);
  ctx->aux().set_capture_start_reservations(1);
  capture::finish_timed_out_compare_start(app, ctx, 7);
  EXPECT_TRUE(ctx->comparison().compare_record().recording);
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);

  // A timed-out filter sample start ending after a newer start leaves the newer one's flag and says nothing.
  events = platform::probes::EventLog::attach(app);
  ctx->aux().set_filter_sample_generation(3);
  ctx->aux().set_filter_sample_running(true);
  ctx->aux().set_capture_start_reservations(2);
  capture::finish_timed_out_filter_sample_start(app, ctx, 2);
  EXPECT_TRUE(ctx->aux().filter_sample_running());
  EXPECT_TRUE(events->named("filter://sample").empty());
  capture::finish_timed_out_filter_sample_start(app, ctx, 3);
  EXPECT_FALSE(ctx->aux().filter_sample_running());
  EXPECT_EQ(events->named("filter://sample").size(), 1u);
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);

  // A timed-out meter start always clears the transition mark, the owner only for its own token.
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own token" : "newer start");
    ctx->aux().set_meter_generation(10);
    ctx->aux().set_meter_owner("page-1");
    ctx->aux().set_meter_transition(true);
    ctx->aux().set_capture_start_reservations(1);
    capture::finish_timed_out_meter_start(app, ctx, own ? 10 : 9);
    EXPECT_FALSE(ctx->aux().meter_transition());
    EXPECT_EQ(ctx->aux().meter_owner().has_value(), !own);
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  }
}

}  // namespace
}  // namespace murmia::dictation::testing
