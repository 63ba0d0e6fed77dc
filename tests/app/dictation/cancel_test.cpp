// Cancelling the dictation from each state with a real history file and audio folder, guarded cancels that no
// longer match the overlay, and the stop of a cancelled capture that ends in time, late, or never.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/deferred_exit.h"
#include "app/dictation/cancel.h"
#include "app/session/session_fixture.h"
#include "app/shutdown/shutdown.h"
#include "platform/testing/audio_probe.h"
#include "platform/testing/manual_clock.h"
#include "support/clock_scope.h"
#include "support/eventually.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using session::testing::SessionTest;
using testing::LogCapture;

using murmia::testing::eventually;

// Sets up a dictation in the shared context and drives its state by events. Cue and event counts
// grow for as long as a test runs, so tests compare them with a value taken just before the
// cancel.
class Cancel : public SessionTest {
 protected:
  // The cues play on the simulated output device, which the Windows backend takes in place of the system's own
  // only once a test installs it.
  Cancel() { platform::sim::Audio::reset(); }
  std::filesystem::path wav() const { return audio_dir() / (std::string(session::testing::recording_id) + ".raw.wav"); }
  // The unfinished file beside the WAV. A complete cleanup removes both, so the tests create and
  // check the two together.
  std::filesystem::path wav_tmp() const { return wav().string() + ".tmp"; }

  // A running dictation: its row, its audio, the active id, the discard guard and the overlay on screen.
  void begin_dictation() {
    // Everything here belongs to one recording id. It must run before capture(), which takes over
    // the discard guard set here, and before a test adjusts the overlay, since it makes the
    // overlay visible.
    insert_row();
    murmia::testing::write_file(wav(), "RIFF");
    murmia::testing::write_file(wav_tmp(), "RIFF");
    ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
    ctx->dictation().set_capture_stop(std::make_shared<capture::CaptureDiscardGuard>(wav()));
    ctx->dictation().set_pipeline_cancel(platform::CancelOwner());
    ctx->overlay().change_overlay([&](session::OverlayCounters& overlay) {
      overlay.visible = true;
      // A guarded cancel carries the generation that the overlay shows, so the two must agree for
      // such a cancel to be accepted.
      overlay.generation = ctx->dictation().session_generation();
    });
  }

  // A capture thread that ends once asked to stop (or when `hold` is released), with its finished WAV.
  std::shared_ptr<capture::CaptureHandle> capture(std::shared_ptr<std::atomic<bool>> hold = nullptr) {
    auto handle = std::make_shared<capture::CaptureHandle>();
    // The handle and the context share one guard, the one that begin_dictation() made for this
    // WAV.
    handle->guard = ctx->dictation().capture_stop();
    auto stop = handle->stop;
    auto path = wav();
    // The thread owns copies of the flags and the path, so it can outlive this call and the
    // handle. It sleeps in real time, not on the installed clock, so a test that counts the
    // clock's sleepers never counts this thread. It writes no file; the WAV is already there.
    auto thread = platform::spawn(platform::ThreadOptions{}, [stop, hold, path]() -> capture::CaptureResult {
      while (!stop->load() || (hold && hold->load())) std::this_thread::sleep_for(1ms);
      audio::CaptureOutcome outcome;
      outcome.path = path;
      outcome.duration_ms = 1000;
      return outcome;
    });
    // A non-fatal check, because the fatal ones can only be used in functions that return nothing.
    EXPECT_TRUE(thread.has_value());
    handle->thread = std::move(*thread);
    return handle;
  }

  // The events run in order, and the first one refused ends the helper. The fatal check leaves
  // only this function; the test that called it goes on.
  void apply(std::initializer_list<session::SessionEvent> events) {
    for (const auto& e : events) ASSERT_TRUE(session::apply_session_event(*ctx, e).has_value());
  }

  // Counts the outputs opened so far, one cue being seen as a rise of this number.
  std::size_t cues() { return platform::sim::Audio::outputs().size(); }
  std::size_t published() { return events->named("session://state").size(); }

  // Cues play on detached threads; each must have let go of its output before the test's audio host and clock
  // go away.
  void TearDown() override {
    // A cue whose thread has not opened its output yet is missing from this count, so a test that
    // expects a cue has to see it start before it ends.
    EXPECT_TRUE(platform::sim::Audio::wait_outputs_released(cues()));
    platform::sim::Audio::reset();
  }
};

// Each case brings the session from Idle to a state, sets the flags of the work that is running,
// cancels once without a guard and checks what is left. The defaults describe the common result:
// state back to Idle, row and files gone, a cue played and the overlay hidden.
TEST_F(Cancel, EveryStateTable) {
  // A row is gone when the cancel could clean up fully. It stays as a tombstone, failed with the
  // code "Cancelled", while a start or stop worker is still busy with the recording. It is kept
  // untouched when there was no dictation to cancel.
  enum class Row { gone, tombstone, kept };
  struct Case {
    const char* name;
    std::vector<session::SessionEvent> path;  // from Idle
    bool dictation = true;                    // row, files, active id, guard
    // With a handle, a live capture thread is put in place, which the cancel has to stop before it
    // can delete the files.
    bool handle = false;
    bool starting = false;
    bool stopping = false;
    bool delivering = false;
    bool notifications = true;
    bool to_idle = true;
    Row row = Row::gone;
    bool files_gone = true;
    bool cue = true;
    bool hide = true;
    // Expected in Starting and Recording only: from Stopping on, the start is over and there is
    // nothing of it left to cancel.
    bool start_cancelled = false;
  };
  const AppError failure(ErrorKind::AudioCaptureFailed);
  std::vector<Case> cases;
  cases.push_back(
      {.name = "StartingNoHandleNoStart", .path = {session::event::StartRequested{}}, .start_cancelled = true});
  // No handle exists yet, but a start is under way and may still use the files. So they stay, and
  // the row remains as a tombstone.
  cases.push_back({.name = "StartingNoHandleCaptureStarting",
                   .path = {session::event::StartRequested{}},
                   .starting = true,
                   .row = Row::tombstone,
                   .files_gone = false,
                   .start_cancelled = true});
  // Notifications are off in this case, which silences the cue; the cleanup is the same as with
  // them on.
  cases.push_back({.name = "StartingWithHandle",
                   .path = {session::event::StartRequested{}},
                   .handle = true,
                   .notifications = false,
                   .cue = false,
                   .start_cancelled = true});
  cases.push_back({.name = "Recording",
                   .path = {session::event::StartRequested{}, session::event::CaptureReady{}},
                   .handle = true,
                   .start_cancelled = true});
  // The running stop worker still has the audio in hand, so the cancel marks the row and leaves
  // the files. The next case differs only in having no such worker, and there the cancel removes
  // everything itself.
  cases.push_back(
      {.name = "StoppingWithStopWorker",
       .path = {session::event::StartRequested{}, session::event::CaptureReady{}, session::event::StopRequested{}},
       .stopping = true,
       .row = Row::tombstone,
       .files_gone = false});
  cases.push_back(
      {.name = "StoppingNoStopWorker",
       .path = {session::event::StartRequested{}, session::event::CaptureReady{}, session::event::StopRequested{}}});
  // Saved is applied once to reach this state and a second time to reach the one after it.
  cases.push_back({.name = "Saving",
                   .path = {session::event::StartRequested{}, session::event::CaptureReady{},
                            session::event::StopRequested{}, session::event::Saved{}},
                   .notifications = false,
                   .cue = false});
  cases.push_back({.name = "ProcessingAudio",
                   .path = {session::event::StartRequested{}, session::event::CaptureReady{},
                            session::event::StopRequested{}, session::event::Saved{}, session::event::Saved{}}});
  cases.push_back(
      {.name = "Transcribing",
       .path = {session::event::StartRequested{}, session::event::CaptureReady{}, session::event::StopRequested{},
                session::event::Saved{}, session::event::Saved{}, session::event::Processed{}}});
  cases.push_back({.name = "RetryWaiting",
                   .path = {session::event::StartRequested{}, session::event::CaptureReady{},
                            session::event::StopRequested{}, session::event::Saved{}, session::event::Saved{},
                            session::event::Processed{}, session::event::RetryScheduled{2, 1500ms}}});
  // With nothing to cancel there is no published state, no cue and no change of the overlay. The
  // generation still advances and a history retry is still cancelled, as the loop checks for every
  // case.
  cases.push_back({.name = "Idle",
                   .path = {},
                   .dictation = false,
                   .to_idle = false,
                   .row = Row::kept,
                   .cue = false,
                   .hide = false});
  // A delivery still running after the session is back in Idle makes the cancel hide the overlay,
  // though the state does not change and no cue plays.
  cases.push_back({.name = "IdleWhileDelivering",
                   .path = {},
                   .dictation = false,
                   .delivering = true,
                   .to_idle = false,
                   .row = Row::kept,
                   .cue = false});
  // A finished dictation is only dismissed: the state returns to Idle and the overlay goes away,
  // but the row with its result stays and no cue plays.
  cases.push_back({.name = "Completed",
                   .path = {session::event::StartRequested{}, session::event::CaptureReady{},
                            session::event::StopRequested{}, session::event::Saved{}, session::event::Saved{},
                            session::event::Processed{}, session::event::Succeeded{}},
                   .dictation = false,
                   .row = Row::kept,
                   .cue = false});
  cases.push_back({.name = "Failed",
                   .path = {session::event::StartRequested{}, session::event::Failed{failure}},
                   .dictation = false,
                   .row = Row::kept,
                   .cue = false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ctx->session().lock() = session::state::Idle{};
    // All cases share one context, so each flag is set anew, including those the case leaves at
    // their defaults.
    ctx->dictation().set_start_cancelled(false);
    ctx->dictation().set_capture_starting(c.starting);
    ctx->dictation().set_capture_stopping(c.stopping);
    ctx->dictation().set_delivery_running(c.delivering);
    ctx->settings().lock()->notifications = c.notifications;
    {
      // The block lets go of the history lock before the case goes on to insert its row.
      auto h = ctx->history().lock();
      (void)history::delete_recording_rows(*h, session::testing::recording_id);
    }
    if (c.dictation) {
      begin_dictation();
    } else {
      insert_row();
      // The overlay has to be on screen here too, or a hide could not be told from an overlay that
      // was never shown.
      ctx->overlay().change_overlay([&](session::OverlayCounters& o) { o.visible = true; });
    }
    for (const auto& e : c.path) apply({e});
    // Comes after begin_dictation(), from which the capture takes its guard.
    if (c.handle) ctx->dictation().dictation_capture().put(capture());
    platform::CancelSignal retry;
    // A retry for another recording stands in for work started from the history: an unconditional
    // cancel stops that as well.
    ctx->recordings().register_history_retry(RecordingId("other"), retry);

    // Delivers what the setup queued, so the numbers taken next contain nothing that the cancel
    // did not cause.
    loop.drain();
    const auto generation = ctx->dictation().session_generation();
    const auto epoch = ctx->overlay().overlay().epoch;
    const auto cues_before = cues();
    const auto published_before = published();

    cancel_session(app, cancel_request::Unconditional{});
    loop.drain();

    // Advances by exactly one in every state, Idle included; work that still carries the old
    // number can tell that it is stale.
    EXPECT_EQ(ctx->dictation().session_generation(), generation + 1);
    EXPECT_TRUE(retry.is_cancelled());
    if (c.to_idle) {
      EXPECT_TRUE(std::holds_alternative<session::state::Idle>(read_session_state(*ctx)));
      EXPECT_GT(published(), published_before);
    } else {
      EXPECT_EQ(published(), published_before);
    }
    EXPECT_EQ(ctx->dictation().start_cancelled(), c.start_cancelled);
    EXPECT_EQ(ctx->overlay().overlay().epoch, c.hide ? epoch + 1 : epoch);
    if (c.handle) {
      // The capture is stopped off this thread, so the flag falls some time after the cancel has
      // returned.
      EXPECT_TRUE(eventually([&] { return !ctx->dictation().capture_stopping(); }));
      EXPECT_FALSE(ctx->dictation().dictation_capture().held());
    }
    // An empty list means the background cleanup is finished. The row and the files are read only
    // after this, since before it they could still be on their way out.
    EXPECT_TRUE(eventually([&] { return ctx->recordings().cleanup_retry_ids()->empty(); }));
    const auto found = row();
    switch (c.row) {
      case Row::gone:
        EXPECT_FALSE(found.has_value());
        break;
      case Row::tombstone:
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->last_error_code, "Cancelled");
        EXPECT_EQ(found->status, history::RecordingStatus::failed);
        break;
      case Row::kept:
        ASSERT_TRUE(found.has_value());
        EXPECT_NE(found->last_error_code, "Cancelled");
        break;
    }
    if (c.dictation) {
      // True only if both files are gone, so a case that expects false needs at least one of them
      // to remain.
      EXPECT_EQ(!std::filesystem::exists(wav()) && !std::filesystem::exists(wav_tmp()), c.files_gone);
    }
    if (c.cue) {
      EXPECT_TRUE(eventually([&] { return cues() > cues_before; }));
    } else {
      // That no cue comes cannot be waited for, so a wrong one gets 50 ms of real time to show up.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(cues(), cues_before);
    }
    // Ends the retry and removes the id, the guard and the files, so the next case can register
    // the same ids and does not find this one's files.
    ctx->recordings().end_history_retry(RecordingId("other"));
    ctx->dictation().set_active_recording_id(std::nullopt);
    ctx->dictation().set_capture_stop(nullptr);
    std::filesystem::remove(wav());
    std::filesystem::remove(wav_tmp());
  }
}

// A guarded cancel takes effect only if its generation and epoch are both current, the overlay is
// visible and the dictation has not completed. Each case breaks one of these and expects the
// state, the row, the WAV and both counters to stay as they were.
TEST_F(Cancel, GuardedCancelsThatNoLongerMatchChangeNothing) {
  struct Case {
    const char* name;
    std::int64_t epoch_offset;
    std::int64_t generation_offset;
    bool visible;
    bool completed;
  };
  const Case cases[] = {
      {"StaleEpoch", -1, 0, true, false},
      {"StaleGeneration", 0, -1, true, false},
      {"HiddenOverlay", 0, 0, false, false},
      {"Completed", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ctx->session().lock() = session::state::Idle{};
    ctx->dictation().advance_session_generation();
    begin_dictation();
    {
      // Has to follow begin_dictation(), which makes the overlay visible and would undo the hidden
      // case.
      ctx->overlay().change_overlay([&](session::OverlayCounters& overlay) {
        overlay.epoch = 5;
        overlay.visible = c.visible;
      });
    }
    apply({session::event::StartRequested{}, session::event::CaptureReady{}});
    // The snapshot matches in this case and the overlay is visible; the state alone makes the
    // cancel do nothing.
    if (c.completed) {
      apply({session::event::StopRequested{}, session::event::Saved{}, session::event::Saved{},
             session::event::Processed{}, session::event::Succeeded{}});
    }
    const auto generation = ctx->dictation().session_generation();
    const auto before = session::read_session_state(*ctx);
    // With the epoch fixed at 5, the stale case sends 4; the stale generation is one below the
    // current one.
    cancel_session(
        app, cancel_request::Guarded{generation + c.generation_offset, static_cast<std::uint64_t>(5 + c.epoch_offset)});
    loop.drain();
    EXPECT_EQ(ctx->dictation().session_generation(), generation);
    // Compares which state is held, not the data inside it.
    EXPECT_EQ(read_session_state(*ctx).index(), before.index());
    EXPECT_EQ(ctx->overlay().overlay().epoch, 5u);
    ASSERT_TRUE(row().has_value());
    EXPECT_NE(row()->last_error_code, "Cancelled");
    EXPECT_TRUE(std::filesystem::exists(wav()));
    // The next case inserts a row with the same id, so this one has to go first.
    auto h = ctx->history().lock();
    (void)history::delete_recording_rows(*h, session::testing::recording_id);
  }
  // The same snapshot, still current, cancels.
  *ctx->session().lock() = session::state::Idle{};
  // The same setup with nothing broken has to cancel, which shows that the cases above were
  // refused for their mismatch and not because the setup could never be cancelled.
  begin_dictation();
  ctx->overlay().change_overlay([&](session::OverlayCounters& o) { o.epoch = 5; });
  apply({session::event::StartRequested{}, session::event::CaptureReady{}});
  const auto generation = ctx->dictation().session_generation();
  const auto cues_before = cues();
  cancel_session(app, cancel_request::Guarded{generation, 5});
  EXPECT_EQ(ctx->dictation().session_generation(), generation + 1);
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(read_session_state(*ctx)));
  // Its stop cue must have taken its output before the tear-down waits for the outputs to be let go.
  EXPECT_TRUE(eventually([&] { return cues() > cues_before; }));
}

// Eight threads cancel one recording at once. The first to get through does the work, and the
// others find an idle session or hold a snapshot that no longer matches. Together they must leave
// what a single cancel leaves: no row, no WAV and the state Idle.
TEST_F(Cancel, RepeatedCancelsFromManyThreadsEndQuietly) {
  begin_dictation();
  apply({session::event::StartRequested{}, session::event::CaptureReady{}});
  ctx->dictation().dictation_capture().put(capture());
  const auto cues_before = cues();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reads its own snapshot, which may come from before or after another thread's
      // cancel, so a guarded cancel may or may not still match.
      const auto overlay = ctx->overlay().overlay();
      if (i % 2) {
        cancel_session(app, cancel_request::Unconditional{});
      } else {
        cancel_session(app, cancel_request::Guarded{overlay.generation, overlay.epoch});
      }
    });
  }
  for (auto& t : threads) t.join();
  loop.drain();
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(read_session_state(*ctx)));
  // Joining the threads ends the cancels but not the stop of the capture or the cleanup, which run
  // on in the background.
  EXPECT_TRUE(eventually([&] { return !ctx->dictation().capture_stopping(); }));
  EXPECT_TRUE(eventually([&] { return ctx->recordings().cleanup_retry_ids()->empty(); }));
  EXPECT_FALSE(row().has_value());
  EXPECT_FALSE(std::filesystem::exists(wav()));
  EXPECT_TRUE(eventually([&] { return cues() > cues_before; }));
}

// The stop cue sleeps on the installed clock as well; it would be counted as the stop's waiter, take the advance
// meant for the stop and then sleep on a clock nobody moves again, so these cancels play no cue.
class CancelledCaptureStop : public Cancel {
 protected:
  void SetUp() override { ctx->settings().lock()->notifications = false; }

  // The cancelled capture's stop waits on the manual clock; bounded, so a stop that never waits fails the test.
  bool stop_waits() {
    // Answers true once at least one thread sleeps on the manual clock. Advancing earlier would be
    // lost: the stop would count its limit from the time already moved and then sleep on.
    return eventually([&] { return clock->sleepers() >= 1; });
  }

  // Code that sleeps on the installed clock wakes only when a test advances it, so a limit of
  // seconds passes at once.
  ClockScope<> clock;
};

// The capture ignores the stop flag for as long as hold is set. Once the limit has passed, the
// stop gives up waiting but the recording still counts as stopping, and the cleanup is left to a
// waiter that acts when the thread really ends.
TEST_F(CancelledCaptureStop, ACaptureEndingAfterTheLimitIsFinishedByItsWaiter) {
  begin_dictation();
  apply({session::event::StartRequested{}, session::event::CaptureReady{}});
  auto hold = std::make_shared<std::atomic<bool>>(true);
  ctx->dictation().dictation_capture().put(capture(hold));
  LogCapture logs;
  cancel_session(app, cancel_request::Unconditional{});
  EXPECT_TRUE(ctx->dictation().capture_stopping());
  ASSERT_TRUE(stop_waits());
  // Goes past the limit of the stop in one move, while the capture thread is still running.
  clock->advance(8100ms);
  ASSERT_TRUE(
      eventually([&] { return logs.contains("cancelled capture remains detached; its callback owns final cleanup"); }));
  EXPECT_TRUE(ctx->dictation().capture_stopping());
  // The files must stay as long as the capture thread is alive, since it may still be using them.
  EXPECT_TRUE(std::filesystem::exists(wav()));
  hold->store(false);
  ASSERT_TRUE(eventually([&] { return !ctx->dictation().capture_stopping(); }));
  EXPECT_TRUE(eventually([&] { return ctx->recordings().cleanup_retry_ids()->empty(); }));
  EXPECT_FALSE(row().has_value());
  EXPECT_FALSE(std::filesystem::exists(wav()));
  EXPECT_FALSE(std::filesystem::exists(wav_tmp()));
  int detached = 0;
  for (const auto& m : logs.messages()) {
    // Adds 1 for each match. The total of 1 shows that the detachment is reported once and not
    // again when the capture ends.
    detached += m == "cancelled capture remains detached; its callback owns final cleanup";
  }
  EXPECT_EQ(detached, 1);
  EXPECT_FALSE(ctx->dictation().active_recording_id().has_value());
}

// Calls the waiter directly with each thing the channel can bring: a finished recording, an error,
// a panic, or a sender that is gone. Whatever arrives, the stopping flag falls, the active id is
// cleared, the row is deleted and a pending exit goes ahead.
TEST_F(CancelledCaptureStop, TheWaiterTakesEveryLateResult) {
  struct Case {
    const char* name;
    std::function<void(capture::CaptureResultSender&)> send;  // none closes the channel
    // Used below only for the log: the case with an outcome must not report an unclean stop, and
    // the others must.
    bool removes_wav;
  };
  const std::vector<Case> cases = {
      {"Outcome",
       [&](capture::CaptureResultSender& s) {
         audio::CaptureOutcome outcome;
         outcome.path = wav();
         s.send(capture::CaptureJoin(capture::CaptureResult(outcome)));
       },
       true},
      {"Error",
       [](capture::CaptureResultSender& s) {
         s.send(capture::CaptureJoin(capture::CaptureResult(std::unexpected(capture::capture_failed("device gone")))));
       },
       false},
      {"Panic",
       [](capture::CaptureResultSender& s) { s.send(capture::CaptureJoin(std::unexpected(platform::Panicked{}))); },
       false},
      {"Closed", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_dictation();
    ctx->dictation().set_capture_stopping(true);
    // An exit that asked for the cleanup but has not been dispatched is one that waits for this
    // capture, so the waiter has to let it go on.
    ctx->exit().set_exit_in_progress(true);
    ctx->exit().set_exit_cleanup_requested(true);
    ctx->exit().set_exit_dispatched(false);
    LogCapture logs;
    auto [sender, receiver] = platform::oneshot<capture::CaptureJoin>();
    // The receiver is moved into the thread, while the sender stays here, so the test decides what
    // the waiter gets and when.
    std::thread waiter(dictation::wait_cancelled_capture_end, std::move(receiver),
                       dictation::CancelledCapture{app, RecordingId(session::testing::recording_id), ctx});
    if (c.send) {
      c.send(sender);
    } else {
      // The local takes the sender and is destroyed at the end of the block, which closes the
      // channel with nothing sent. In the other cases the sender lives until the end of the pass.
      auto dropped = std::move(sender);
    }
    waiter.join();
    EXPECT_FALSE(ctx->dictation().capture_stopping());
    EXPECT_TRUE(ctx->exit().exit_dispatched());
    EXPECT_FALSE(ctx->dictation().active_recording_id().has_value());
    EXPECT_TRUE(eventually([&] { return ctx->recordings().cleanup_retry_ids()->empty(); }));
    EXPECT_FALSE(row().has_value());
    EXPECT_EQ(logs.contains("cancelled capture did not stop cleanly"), !c.removes_wav);
    if (!c.send) {
      EXPECT_TRUE(logs.contains("capture result worker disconnected"));
    }
    // Not every case is checked for the removal of the WAV, so both files are removed here before
    // the next one.
    std::filesystem::remove(wav());
    std::filesystem::remove(wav_tmp());
  }
}

// The capture is stuck, so the exit waits for it until its own limit of 30 s and then goes ahead
// by force. The capture is not taken as ended by that: the stopping flag stays set, and the
// cleanup still happens when the thread ends at last.
TEST_F(CancelledCaptureStop, ACaptureThatNeverEndsLeavesTheExitToItsForcedLimit) {
  begin_dictation();
  apply({session::event::StartRequested{}, session::event::CaptureReady{}});
  auto hold = std::make_shared<std::atomic<bool>>(true);
  ctx->dictation().dictation_capture().put(capture(hold));
  LogCapture logs;
  cancel_session(app, cancel_request::Unconditional{});
  ASSERT_TRUE(stop_waits());
  clock->advance(8100ms);
  ASSERT_TRUE(
      eventually([&] { return logs.contains("cancelled capture remains detached; its callback owns final cleanup"); }));

  // The exit waits for the cancelled capture until its 30 s limit forces it.
  (void)ctx->exit().keep_first_exit_request(session::ExitRequest{session::ExitRequest::exit, 0});
  // The request blocks until the limit, so it needs its own thread while this one moves the clock.
  std::thread shutdown([&] { shutdown::request_exit_after_capture_cleanup(app); });
  // The exit's wait, beside the stuck capture's watchdog.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 2; }));
  EXPECT_FALSE(ctx->exit().exit_dispatched());
  // As long as the capture is still stopping, a deferred exit cannot be completed the normal way.
  EXPECT_FALSE(capture::complete_deferred_exit(app, *ctx));
  clock->advance(30s);
  shutdown.join();
  EXPECT_TRUE(ctx->exit().exit_forced());
  EXPECT_TRUE(ctx->exit().exit_dispatched());
  EXPECT_TRUE(ctx->dictation().capture_stopping());
  // The quit reaches the loop as queued work, so it has to be drained before the code can be read;
  // 0 is the code of the request kept above.
  loop.drain();
  EXPECT_EQ(loop.quit_code(), 0);

  // When it finally ends, its waiter still cleans up.
  hold->store(false);
  EXPECT_TRUE(eventually([&] { return !ctx->dictation().capture_stopping(); }));
  EXPECT_TRUE(eventually([&] { return ctx->recordings().cleanup_retry_ids()->empty(); }));
  EXPECT_FALSE(row().has_value());
  EXPECT_FALSE(std::filesystem::exists(wav()));
}

}  // namespace
}  // namespace murmia::dictation
