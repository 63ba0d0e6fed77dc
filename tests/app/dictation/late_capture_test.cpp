// The waiters of captures that ended after their stop limit, each against an outcome, an error, a panic and a
// joiner that vanished without sending, with a real history file and audio folder.
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/late_capture.h"
#include "app/dictation/late_dictation_capture.h"
#include "app/session/session_fixture.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using session::testing::SessionTest;

// The first three values make deliver send something, while closed destroys the sender unsent. A
// new value needs an entry in all_results and a case in deliver, and name would label it "closed"
// until it has its own case.
enum class Late { outcome, error, panic, closed };
const Late all_results[] = {Late::outcome, Late::error, Late::panic, Late::closed};
const char* name(Late l) {
  switch (l) {
    case Late::outcome:
      return "outcome";
    case Late::error:
      return "error";
    case Late::panic:
      return "panic";
    default:
      return "closed";
  }
}

class LateWaiters : public SessionTest {
 protected:
  std::filesystem::path wav() const { return audio_dir() / (std::string(session::testing::recording_id) + ".raw.wav"); }

  // Runs `waiter` on its own thread with a channel that then gets `late`.
  void deliver(Late late, const std::function<void(capture::CaptureResultReceiver)>& waiter) {
    // The thread starts before anything is sent, so the waiter may already be blocked on the
    // receiver when the result comes.
    auto [sender, receiver] = platform::oneshot<capture::CaptureJoin>();
    std::thread thread(waiter, std::move(receiver));
    switch (late) {
      case Late::outcome: {
        // The file is written before the send, so it exists by the time the waiter learns of it.
        write_wav(wav(), 500);
        audio::CaptureOutcome outcome;
        outcome.path = wav();
        outcome.duration_ms = 500;
        sender.send(capture::CaptureJoin(capture::CaptureResult(outcome)));
        break;
      }
      case Late::error:
        // CaptureJoin nests two expected values: a failed capture is an error in the inner
        // CaptureResult, a panic an error in the outer one.
        sender.send(
            capture::CaptureJoin(capture::CaptureResult(std::unexpected(capture::capture_failed("device gone")))));
        break;
      case Late::panic:
        sender.send(capture::CaptureJoin(std::unexpected(platform::Panicked{"boom"})));
        break;
      case Late::closed: {
        // The local dies at the end of this block and closes the channel. Left in `sender`, the
        // channel would stay open past thread.join(), and a waiter blocked on it would hang the
        // test.
        auto dropped = std::move(sender);
        break;
      }
    }
    thread.join();
  }
  // Resetting exit_dispatched matters because the loops reuse one context: a true left by an
  // earlier round would let a later check pass without the waiter's help.
  void exit_waiting() {
    ctx->exit().set_exit_in_progress(true);
    ctx->exit().set_exit_cleanup_requested(true);
    ctx->exit().set_exit_dispatched(false);
  }
};

TEST_F(LateWaiters, ShutdownStopBecomesAnInterruptedRowAndLetsTheExitFinish) {
  for (Late late : all_results) {
    SCOPED_TRACE(name(late));
    insert_row();
    ctx->recordings().claim_transcription(RecordingId(session::testing::recording_id));
    ctx->dictation().set_capture_stopping(true);
    exit_waiting();
    deliver(late, [&](capture::CaptureResultReceiver r) {
      wait_shutdown_capture_end(std::move(r),
                                ShutdownCaptureEnd{app, RecordingId(session::testing::recording_id), ctx});
    });
    EXPECT_FALSE(ctx->dictation().capture_stopping());
    EXPECT_TRUE(!ctx->recordings().transcriptions_running());
    EXPECT_TRUE(ctx->exit().exit_dispatched());
    auto found = row();
    ASSERT_TRUE(found.has_value());
    // Only an outcome carries a duration, so the 500 ms set in deliver must reach the row here;
    // the other three results are checked by error code alone.
    if (late == Late::outcome) {
      EXPECT_EQ(found->status, history::RecordingStatus::interrupted);
      EXPECT_EQ(found->duration_ms, 500);
    } else {
      EXPECT_EQ(found->last_error_code, "Interrupted");
    }
    // Each round inserts the same recording id again, so the row has to go before the next one.
    auto h = ctx->history().lock();
    (void)history::delete_recording_rows(*h, session::testing::recording_id);
  }
}

TEST_F(LateWaiters, GuardedWaitersDiscardTheFilesAndClearTheirFlags) {
  for (Late late : all_results) {
    SCOPED_TRACE(name(late));
    auto guard = std::make_shared<capture::CaptureDiscardGuard>(wav());
    guard->capture_finished.store(true);
    auto running = std::make_shared<std::atomic<bool>>(true);
    // For the error, panic and closed results deliver writes no file, so this one gives the
    // discard something to remove.
    write_wav(wav(), 100);
    deliver(late, [&](capture::CaptureResultReceiver r) {
      capture::wait_abandoned_capture_end(std::move(r), guard, running);
    });
    EXPECT_FALSE(running->load());
    EXPECT_FALSE(std::filesystem::exists(wav()));

    // A late comparison result of another comparison leaves that comparison recording, but its files go.
    guard = std::make_shared<capture::CaptureDiscardGuard>(wav());
    guard->capture_finished.store(true);
    write_wav(wav(), 100);
    {
      auto compare = ctx->comparison().compare_record();
      // The waiter below is given 6 against this 7, so it must leave `recording` set; the later
      // call with 7 matches and clears it.
      compare.nonce = 7;
      compare.recording = true;
      ctx->comparison().set_compare_record(std::move(compare));
    }
    exit_waiting();
    deliver(late, [&](capture::CaptureResultReceiver r) {
      capture::wait_compare_capture_end(std::move(r), capture::CompareCaptureEnd{app, guard, ctx, 6});
    });
    EXPECT_TRUE(ctx->comparison().compare_record().recording);
    EXPECT_FALSE(std::filesystem::exists(wav()));
    // With a null guard there are no files to discard, which leaves the matching number's effect
    // on the flag to be checked alone.
    deliver(late, [&](capture::CaptureResultReceiver r) {
      capture::wait_compare_capture_end(std::move(r), capture::CompareCaptureEnd{app, nullptr, ctx, 7});
    });
    EXPECT_FALSE(ctx->comparison().compare_record().recording);

    // The stop worker's drain touches nothing.
    write_wav(wav(), 100);
    deliver(late, capture::drain_late_capture_result);
    EXPECT_TRUE(std::filesystem::exists(wav()));
    // The drain leaves the file in place, so the test removes it before the next round.
    std::filesystem::remove(wav());
  }
}

TEST_F(LateWaiters, PendingStartAtExitKeepsAProcessingRowAndSettlesOthersAsStale) {
  for (Late late : all_results) {
    for (bool processing : {true, false}) {
      SCOPED_TRACE(std::string(name(late)) + (processing ? " processing" : " completed"));
      auto r = insert_row();
      if (!processing) {
        r.status = history::RecordingStatus::completed;
        update_row(r);
      }
      // The active id and the starting flag together stand for a start still pending; the waiter
      // has to clear both.
      ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
      ctx->dictation().set_capture_starting(true);
      exit_waiting();
      deliver(late, [&](capture::CaptureResultReceiver rx) {
        wait_stale_capture_end(std::move(rx), StaleCaptureEnd{app, RecordingId(session::testing::recording_id), ctx});
      });
      EXPECT_FALSE(ctx->dictation().capture_starting());
      EXPECT_FALSE(ctx->dictation().active_recording_id().has_value());
      EXPECT_TRUE(ctx->exit().exit_dispatched());
      auto found = row();
      ASSERT_TRUE(found.has_value());
      if (processing) {
        // Either mark is accepted, so the check does not fix which of the two a given late result
        // leaves.
        EXPECT_TRUE(found->status == history::RecordingStatus::interrupted || found->last_error_code == "Interrupted");
      } else {
        EXPECT_EQ(found->status, history::RecordingStatus::completed);
      }
      auto h = ctx->history().lock();
      (void)history::delete_recording_rows(*h, session::testing::recording_id);
      // Removing a file that does not exist is no error, so the rounds that wrote none pass
      // through here too.
      std::filesystem::remove(wav());
    }
  }
}

}  // namespace
}  // namespace murmia::dictation
