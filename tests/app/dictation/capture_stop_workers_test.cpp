// The workers that stop a capture for someone who cannot wait: the exit's stop of the dictation capture, the stop
// of a start still pending at exit, and the stop of a capture taken from its owner, each with a capture that ends
// in time and one that outlives the 8 s limit on the manual clock.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/deferred_exit.h"
#include "app/dictation/capture_stop_workers.h"
#include "app/session/session_fixture.h"
#include "app/shutdown/shutdown.h"
#include "platform/testing/manual_clock.h"
#include "support/clock_scope.h"
#include "support/eventually.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using murmia::testing::eventually;
using session::testing::SessionTest;
using testing::LogCapture;

// Each test runs its body twice on one fixture, first with a capture that ends once asked and then
// with one held past the limit, so a pass has to leave no row and no running capture to the next.
class CaptureStopWorkers : public SessionTest {
 protected:
  std::filesystem::path wav() const { return audio_dir() / (std::string(session::testing::recording_id) + ".raw.wav"); }

  // A capture thread with its real WAV that ends once asked to stop, but not before `hold` is released.
  std::shared_ptr<capture::CaptureHandle> capture(std::shared_ptr<std::atomic<bool>> hold) {
    write_wav(wav(), 1000);
    auto handle = std::make_shared<capture::CaptureHandle>();
    handle->guard = std::make_shared<capture::CaptureDiscardGuard>(wav());
    // The thread gets its own copies of the stop flag and the path, so it never refers to the
    // handle, which owns the thread and is given away by the test.
    auto stop = handle->stop;
    auto path = wav();
    // With `hold` false the loop ends about 1 ms after the stop is asked for; with `hold` true the
    // stop alone is not enough. The sleep is in real time, so advancing the manual clock never
    // ends the capture.
    auto thread = platform::spawn(platform::ThreadOptions{}, [stop, hold, path]() -> capture::CaptureResult {
      while (!stop->load() || hold->load()) std::this_thread::sleep_for(1ms);
      audio::CaptureOutcome outcome;
      outcome.path = path;
      outcome.duration_ms = 1000;
      return outcome;
    });
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(thread.has_value());
    handle->thread = std::move(*thread);
    return handle;
  }
  // The stop's wait on the manual clock has begun.
  bool stop_waits() {
    // Has to come before the 8 s advance: a wait that began after it would still have its whole
    // limit to go.
    return eventually([&] { return clock->sleepers() >= 1; });
  }
  // Both passes use the same recording id, so the row has to go before the next insert_row().
  void clean() {
    auto h = ctx->history().lock();
    (void)history::delete_recording_rows(*h, session::testing::recording_id);
  }

  ClockScope<> clock;
};

TEST_F(CaptureStopWorkers, TheExitStopsTheDictationCaptureAndKeepsItsRecordingAsInterrupted) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "ends 20 s later" : "ends in time");
    insert_row();
    auto hold = std::make_shared<std::atomic<bool>>(late);
    ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
    ctx->dictation().dictation_capture().put(capture(hold));
    (void)ctx->exit().keep_first_exit_request(session::ExitRequest{session::ExitRequest::exit, 3});
    // The first pass leaves this flag set; without the reset the second would take that old
    // dispatch for its own.
    ctx->exit().set_exit_dispatched(false);
    LogCapture logs;

    // Returns while a held capture is still running: the slot is already empty, and the wait for
    // the thread goes on elsewhere.
    shutdown::stop_captures_for_exit(app, *ctx);
    EXPECT_FALSE(ctx->dictation().dictation_capture().held());
    if (late) {
      // Checked only for the held capture, since one that ends in time may already have cleared
      // both.
      EXPECT_TRUE(ctx->dictation().capture_stopping());
      EXPECT_TRUE(ctx->recordings().is_transcribing(RecordingId(session::testing::recording_id)));
      ASSERT_TRUE(stop_waits());
      clock->advance(8s);
      ASSERT_TRUE(eventually([&] {
        return logs.contains("capture remains detached during shutdown; its late result will update history");
      }));
      // Stored as interrupted at once, in case the process ends before the capture does.
      EXPECT_TRUE(eventually([&] { return row() && row()->last_error_code == "Interrupted"; }));
      // Passing the limit does not settle the capture: it still counts as stopping and its
      // recording as in transcription, and the deferred exit is refused until it ends.
      EXPECT_TRUE(ctx->dictation().capture_stopping());
      EXPECT_TRUE(ctx->recordings().is_transcribing(RecordingId(session::testing::recording_id)));
      EXPECT_FALSE(capture::complete_deferred_exit(app, *ctx));
      // 8 s + 12 s make the 20 s of the trace. Only the release of `hold` lets the thread end.
      clock->advance(12s);
      hold->store(false);
    }
    // The dispatch comes last, so the state and the row can be read without further waiting.
    ASSERT_TRUE(eventually([&] { return ctx->exit().exit_dispatched(); }));
    EXPECT_FALSE(ctx->dictation().capture_stopping());
    EXPECT_TRUE(!ctx->recordings().transcriptions_running());
    const auto found = row();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->status, history::RecordingStatus::interrupted);
    EXPECT_EQ(found->last_error_code, "Interrupted");
    EXPECT_EQ(found->duration_ms, 1000);
    EXPECT_EQ(found->raw_audio_path, wav().filename().string());
    EXPECT_TRUE(std::filesystem::exists(wav()));
    // The quit is queued on the loop; draining it delivers the code 3 kept in the exit request
    // above.
    loop.drain();
    EXPECT_EQ(loop.quit_code(), 3);
    EXPECT_FALSE(ctx->exit().exit_forced());
    clean();
  }
}

TEST_F(CaptureStopWorkers, APendingStartAtExitIsSettledInTimeOrByItsStaleWaiter) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "after the limit" : "in time");
    insert_row();
    auto hold = std::make_shared<std::atomic<bool>>(late);
    ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
    // Sets up by hand a start that is still pending while an exit is under way, as no shutdown
    // runs in this test.
    ctx->dictation().set_capture_starting(true);
    ctx->exit().set_exit_in_progress(true);
    ctx->exit().set_exit_cleanup_requested(true);
    ctx->exit().set_exit_dispatched(false);
    LogCapture logs;
    std::thread worker(run_session_shutdown_worker,
                       PendingCaptureStop{app, ctx, capture(hold), RecordingId(session::testing::recording_id)});
    if (late) {
      ASSERT_TRUE(stop_waits());
      clock->advance(8s);
      // The join returns with `hold` still true, which shows that the worker gives up at the limit
      // instead of waiting for the capture.
      worker.join();
      EXPECT_TRUE(logs.contains("stale capture remains detached; its callback owns final cleanup"));
      EXPECT_TRUE(ctx->dictation().capture_starting());
      EXPECT_FALSE(ctx->exit().exit_dispatched());
      hold->store(false);
    } else {
      worker.join();
    }
    // In the late pass the worker is already gone, so the start is settled from another thread and
    // has to be polled for.
    ASSERT_TRUE(eventually([&] { return !ctx->dictation().capture_starting(); }));
    EXPECT_TRUE(eventually([&] { return ctx->exit().exit_dispatched(); }));
    EXPECT_FALSE(ctx->dictation().active_recording_id().has_value());
    const auto found = row();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->status, history::RecordingStatus::interrupted);
    EXPECT_EQ(found->duration_ms, 1000);
    loop.drain();
    clean();
  }
}

TEST_F(CaptureStopWorkers, ACaptureTakenFromItsOwnerLosesItsFiles) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "after the limit" : "in time");
    auto hold = std::make_shared<std::atomic<bool>>(late);
    auto handle = capture(hold);
    // A second file beside the WAV, named after it with ".tmp" added, to show that both are
    // removed.
    const auto tmp = wav().string() + ".tmp";
    murmia::testing::write_file(tmp, "RIFF");
    // The handle is moved, so the test keeps no reference that could prolong the capture's life.
    std::thread worker(run_capture_stop_worker, std::move(handle));
    if (late) {
      ASSERT_TRUE(stop_waits());
      clock->advance(8s);
      worker.join();
      // The files outlast the worker: they go only after the capture itself has ended.
      EXPECT_TRUE(std::filesystem::exists(wav()));
      hold->store(false);
    } else {
      worker.join();
    }
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(wav()) && !std::filesystem::exists(tmp); }));
    // Nothing of the dictation is touched.
    EXPECT_FALSE(ctx->dictation().capture_stopping());
    EXPECT_TRUE(!ctx->recordings().transcriptions_running());
  }
}

}  // namespace
}  // namespace murmia::dictation
