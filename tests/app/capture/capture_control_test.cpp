// Starting capture threads against their 8 s start limit on the manual clock with fake capture bodies, the timed
// stop of a given-up capture, the activity probe's checks and the capture start reservations.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/capture_control.h"
#include "app/session/session_fixture.h"
#include "platform/panic.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/thread_probe.h"
#include "support/clock_scope.h"
#include "support/eventually.h"

namespace murmia::capture {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using murmia::testing::eventually;
using session::testing::SessionTest;
using testing::LogCapture;

// Adds to the session fixture the two file names a capture may leave behind, plus the clock that
// the tests move by hand. Being a member of this class, the clock is set up after the base fixture
// and torn down before it.
class CaptureControl : public SessionTest {
 protected:
  std::filesystem::path final_path() const {
    return audio_dir() / (std::string(session::testing::recording_id) + ".raw.wav");
  }
  std::filesystem::path temp_path() const {
    return audio_dir() / (std::string(session::testing::recording_id) + ".raw.wav.tmp");
  }
  ClockScope<> clock;
};

// Each row runs one start on a helper thread while this thread moves the clock. The capture body,
// the helper and this thread share only atomics, and the row ends after the body has finished,
// because the body holds references to locals of the loop.
TEST_F(CaptureControl, StartTable) {
  enum class Report { started, failed, none };
  struct Case {
    const char* name;
    platform::Duration report_after;  // past the spawn, on the manual clock
    Report report;
    platform::Duration ends_after;  // when the body returns without a start report
    bool panics;
    std::optional<AppError> failure;
    bool timed_out;
    int callbacks;  // once the capture thread has ended
  };
  const AppError late = capture_failed("microphone did not start in time");
  const AppError unavailable(ErrorKind::MicrophoneUnavailable);
  // 7.9 s is just inside the 8 s limit and 9 s just outside it. In the last row the body returns
  // at once without reporting; its own MicrophoneUnavailable result is not what the caller gets,
  // as the start answers with the same late error as a real time-out.
  const Case cases[] = {
      {"ReportAt7_9s", 7900ms, Report::started, 0s, false, std::nullopt, false, 0},
      {"NoneInTime", 0s, Report::none, 9s, false, late, true, 1},
      {"NoneInTimeThenPanics", 0s, Report::none, 9s, true, late, true, 1},
      {"FailureReport", 2s, Report::failed, 0s, false, unavailable, false, 0},
      {"EndsWithoutReport", 0s, Report::none, 0s, false, late, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> callbacks{0};
    std::atomic<bool> body_ended{false};
    std::atomic<bool> ended_before_callback{false};
    const platform::Instant t0 = clock->now();
    auto path = final_path();
    // The row, the start time and the path are copied into the body, while the flags are captured
    // by reference.
    CaptureBody body = [&, c, t0, path](audio::CaptureJob job) -> CaptureResult {
      // Both the final and the temporary file are put on disk first, so the later checks that they
      // are gone prove a removal and not merely that nothing was written.
      murmia::testing::write_file(path, "RIFF");
      murmia::testing::write_file(path.string() + ".tmp", "RIFF");
      // Setting the flag in a destructor covers every way out of the body: a result, an error and
      // the unwinding of a panic.
      struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag.store(true); }
      } ended{body_ended};
      if (c.report != Report::none) {
        platform::sys_clock().sleep_until(t0 + c.report_after);
        if (c.report == Report::failed) {
          job.start_report.send(std::unexpected(AppError(ErrorKind::MicrophoneUnavailable)));
          return std::unexpected(AppError(ErrorKind::MicrophoneUnavailable));
        }
        // After a good report the body runs until it is told to stop, as a real capture would. It
        // polls in real time because nobody moves the manual clock by then.
        job.start_report.send({});
        while (!job.stop_requested->load()) std::this_thread::sleep_for(1ms);
        audio::CaptureOutcome outcome;
        outcome.path = path;
        return outcome;
      }
      platform::sys_clock().sleep_until(t0 + c.ends_after);
      if (c.panics) platform::panic("capture writer failed");
      return std::unexpected(AppError(ErrorKind::MicrophoneUnavailable));
    };
    std::atomic<platform::Instant> answered_at{};
    // The start blocks until a report, the limit or the end of the body, so it needs its own
    // thread; this one has to stay free to advance the clock.
    auto starting = std::async(std::launch::async, [&] {
      auto outcome = start_capture_thread(
          std::nullopt, audio::CaptureOutput{final_path(), false},
          [&] {
            ended_before_callback.store(body_ended.load());
            ++callbacks;
          },
          body);
      answered_at.store(platform::sys_clock().now());
      return outcome;
    });
    if (c.report_after > 0s || c.ends_after > 0s) {
      // Two sleepers are expected, the body and the start waiting for its report. Advancing before
      // both are asleep could let the start measure its limit from an already moved clock.
      clock->wait_for_sleepers(2);
      // The step is capped at the limit so that a 9 s body is still asleep when the start gives
      // up: min(9 s, 8 s) moves the clock by 8 s, and the missing second follows further down.
      clock->advance(
          std::min<platform::Duration>(c.report != Report::none ? c.report_after : c.ends_after, capture_start_limit));
    }
    // A time-out pauses 50 ms on the clock before the start answers.
    while (starting.wait_for(5ms) != std::future_status::ready) clock->advance(10ms);
    CaptureStartOutcome outcome = starting.get();
    if (!c.failure) {
      ASSERT_TRUE(outcome.has_value());
      ASSERT_TRUE((*outcome)->thread.has_value());
      EXPECT_TRUE(std::filesystem::exists(final_path()));
      // Stopping takes over the handle and ends the body's polling loop. It succeeds even though
      // the recording is discarded.
      auto stopped = stop_capture_thread(*ctx, std::move(*outcome));
      EXPECT_TRUE(stopped.has_value());
      EXPECT_FALSE(std::filesystem::exists(final_path())) << "a given-up capture keeps no file";
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().error, *c.failure);
      EXPECT_EQ(outcome.error().timed_out, c.timed_out);
      if (c.timed_out) {
        // The wait for the report ended at the limit or when the body returned; the answer comes a pause later.
        const platform::Instant wait_ended = t0 + std::min<platform::Duration>(c.ends_after, capture_start_limit);
        EXPECT_GE(answered_at.load() - wait_ended, capture_start_timeout_pause);
      }
      // Only a body that outlives the limit can be caught still running here. When it returned
      // early, the callback may already have run, so a count of zero could not be demanded.
      if (c.timed_out && c.ends_after > capture_start_limit) {
        EXPECT_EQ(callbacks.load(), 0) << "the capture thread still runs";
        clock->advance(c.ends_after - capture_start_limit);
      }
    }
    if (c.callbacks > 0) {
      ASSERT_TRUE(eventually([&] { return callbacks.load() == c.callbacks; }));
    }
    ASSERT_TRUE(eventually([&] { return body_ended.load(); }));
    // Removal is checked with retries because it can happen on the capture thread after the body
    // has returned.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(final_path()); }));
    EXPECT_FALSE(std::filesystem::exists(temp_path()));
    // A short real pause gives a surplus callback time to show up, both a second one after a
    // time-out and any at all in the rows that expect none.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(callbacks.load(), c.callbacks);
    if (c.callbacks > 0) {
      EXPECT_TRUE(ended_before_callback.load());
    }
  }
}

TEST_F(CaptureControl, ACaptureThreadThatCannotStartIsAnOrderlyFailure) {
  int callbacks = 0;
  // The next thread creation fails with EAGAIN, so neither the body nor the callback runs and a
  // plain int is enough for the count. The error must also not be marked as timed out, which
  // separates this case from a late microphone.
  platform::probes::fail_next_spawn(EAGAIN);
  auto outcome = start_capture_thread(
      std::nullopt, std::nullopt, [&] { ++callbacks; },
      [](audio::CaptureJob) -> CaptureResult { return audio::CaptureOutcome{}; });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error.kind(), ErrorKind::AudioCaptureFailed);
  EXPECT_FALSE(outcome.error().timed_out);
  EXPECT_EQ(callbacks, 0);
}

TEST_F(CaptureControl, ProbeChecksEachAloneAndTheUpdateFlagLast) {
  struct Case {
    const char* name;
    // Turns the one condition on or off; the off call must restore the idle state, since all rows
    // share one context.
    std::function<void(bool)> set;
    bool busy;
  };
  // An empty handle is enough, because the probe is expected to react to a slot being filled,
  // whatever the capture in it is doing.
  auto slot = [](session::CaptureSlot& s) {
    return [&s](bool on) { s.put(on ? std::make_shared<CaptureHandle>() : nullptr); };
  };
  const Case cases[] = {
      {"SessionTranscribing",
       [&](bool on) {
         *ctx->session().lock() = on ? session::SessionState(session::state::Transcribing{1})
                                     : session::SessionState(session::state::Idle{});
       },
       true},
      {"DictationCapture", slot(ctx->dictation().dictation_capture()), true},
      {"FilterSampleCapture", slot(ctx->aux().filter_sample_capture()), true},
      {"CompareCapture", slot(ctx->comparison().compare_capture()), true},
      {"CompareRecording", [&](bool on) { ctx->comparison().set_compare_recording(on); }, true},
      {"FilterSampleRunning", [&](bool on) { ctx->aux().set_filter_sample_running(on); }, true},
      {"CompareBusy", [&](bool on) { ctx->comparison().set_compare_busy(on); }, true},
      {"MeterBusy", [&](bool on) { ctx->aux().set_meter_transition(on); }, true},
      {"CaptureStarting", [&](bool on) { ctx->dictation().set_capture_starting(on); }, true},
      {"Reservation", [&](bool on) { ctx->aux().set_capture_start_reservations(on ? 1 : 0); }, true},
      {"CaptureStopping", [&](bool on) { ctx->dictation().set_capture_stopping(on); }, true},
      {"Exiting", [&](bool on) { ctx->exit().set_exit_in_progress(on); }, true},
      {"Delivery", [&](bool on) { ctx->dictation().set_delivery_running(on); }, true},
      {"RunningTranscription",
       [&](bool on) {
         // The cast discards the claim's result and gives both arms of the conditional the type
         // void.
         on ? (void)ctx->recordings().claim_transcription(RecordingId("x"))
            : ctx->recordings().clear_running_transcriptions();
       },
       true},
      {"AudioFilesInUse",
       [&](bool on) { on ? (void)ctx->aux().reserve_audio_files({"x"}) : ctx->aux().clear_audio_files_in_use(); },
       true},
      {"UpdateInstalling", [&](bool on) { ctx->updates().set_update_installing(on); }, true},
      {"MeterCaptureMerelyHeld", slot(ctx->aux().meter_capture()), false},
      {"SessionFailed",
       [&](bool on) {
         *ctx->session().lock() = on ? session::SessionState(session::state::Failed{"x", "StorageFailed"})
                                     : session::SessionState(session::state::Idle{});
       },
       false},
      {"SessionCompleted",
       [&](bool on) {
         *ctx->session().lock() =
             on ? session::SessionState(session::state::Completed{}) : session::SessionState(session::state::Idle{});
       },
       false},
  };
  // The baseline has to be idle, or a busy answer below could not be credited to the row's own
  // condition.
  EXPECT_FALSE(session::probe_session_activity(*ctx));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(true);
    EXPECT_EQ(session::probe_session_activity(*ctx), c.busy);
    c.set(false);
    // Shows that the condition is fully undone, so the next row again tests its own alone.
    EXPECT_FALSE(session::probe_session_activity(*ctx));
  }
}

TEST_F(CaptureControl, ReservationsAreGivenBackOnceAndNeverBelowZero) {
  LogCapture logs;
  ctx->aux().reserve_capture_start();
  ctx->aux().reserve_capture_start();
  // Two units against three releases: the count goes 2, 1, 0, and the third release leaves it at 0
  // and logs one error instead of wrapping around.
  for (int i = 0; i < 3; ++i) session::release_capture_reservation(*ctx);
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  std::size_t underflows = 0;
  for (const auto& m : logs.messages()) underflows += m == "pending native capture start reservation underflow";
  EXPECT_EQ(underflows, 1u);
  EXPECT_TRUE(logs.contains("ERROR murmia_lib::app::session pending native capture start reservation underflow"));

  // Concurrent releases take exactly the units there are.
  logs.clear();
  // Eight threads make 130 releases each, 1040 in all against 1000 units. Exactly 40 must find the
  // count at zero and log, which is why the earlier message is cleared first. A check and
  // decrement that were not one atomic step could let two threads take the same unit and change
  // that number.
  ctx->aux().set_capture_start_reservations(1000);
  std::vector<std::thread> releasing;
  for (int t = 0; t < 8; ++t) {
    releasing.emplace_back([&] {
      for (int i = 0; i < 130; ++i) session::release_capture_reservation(*ctx);
    });
  }
  for (auto& t : releasing) t.join();
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  EXPECT_EQ(logs.messages().size(), 40u);
}

}  // namespace
}  // namespace murmia::capture
