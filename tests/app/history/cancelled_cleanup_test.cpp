// Deleting cancelled recordings on a real history file and audio folder: the tombstone, audio, rows order, files
// held open, the retry thread's waits on the manual clock, and what it takes to count as verified clean.
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/capture_controller.h"
#include "app/capture/deferred_exit.h"
#include "app/history/cancelled_cleanup.h"
#include "app/session/session_fixture.h"
#include "history/sqlite_db.h"
#include "platform/testing/manual_clock.h"
#include "support/clock_scope.h"
#include "support/eventually.h"
#include "support/fault_fs_scope.h"

namespace murmia::app_history {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using murmia::testing::eventually;
using murmia::testing::FaultFsScope;
using session::testing::recording_id;
using session::testing::SessionTest;
using testing::LogCapture;

// The suffix has to match the one the clean-up looks for, character for character, or the leftover
// would neither be removed nor keep a retry going.
std::string staged_name(const std::string& id) {
  return id + ".raw.wav.murmia-delete-pending-7d444840-9dc0-11d1-b245-5ffdce74fad2";
}

// The attempt numbers of the records with `message`.
std::vector<std::string> attempts_of(LogCapture& logs, std::string_view message) {
  // Compares the whole message, not a part of it, and returns the values as text in the order they
  // were logged. A message never logged gives an empty list.
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.message != message) continue;
    for (const auto& [name, value] : r.fields) {
      if (name == "attempt") out.push_back(value);
    }
  }
  return out;
}

class CancelledCleanup : public SessionTest {
 protected:
  std::filesystem::path audio(const std::string& suffix, const std::string& id = session::testing::recording_id) const {
    return audio_dir() / (id + suffix);
  }
  // Covers the four names a recording's audio can have here, so an emptied folder proves that each
  // was removed. The content plays no part.
  void write_audio() {
    for (const char* suffix : {".raw.wav", ".raw.wav.tmp", ".processed.wav", ".processed.stt.wav"}) {
      murmia::testing::write_file(audio(suffix), "RIFF");
    }
  }
  bool retry_running(const std::string& id = session::testing::recording_id) {
    return ctx->recordings().cleanup_retry_ids()->contains(RecordingId(id));
  }
  // Moves the manual clock on until every retry thread has ended.
  void drive_retries_to_end() {
    // Time moves only while a thread sleeps, so a retry that succeeds at once leaves the clock
    // where it was, which RetryEndings checks. A step of 30 s is longer than the longest wait of
    // 6.4 s, so one step ends any of them.
    ASSERT_TRUE(eventually([&] {
      if (clock->sleepers() > 0) clock->advance(30s);
      return ctx->recordings().cleanup_retry_ids()->empty();
    }));
  }
  std::size_t removals(const std::filesystem::path& path) {
    // Counts attempts, not successes: the call is logged even when the file is held open or
    // doesn't exist.
    std::size_t n = 0;
    for (const auto& line : fs->log()) n += line == "remove_file " + path.string();
    return n;
  }

  ClockScope<> clock;
  FaultFsScope fs;
};

TEST_F(CancelledCleanup, DeletesRowsAndAudio) {
  insert_row();
  write_audio();
  // A file left over from an earlier removal has to go with the four others.
  murmia::testing::write_file(audio_dir() / staged_name(session::testing::recording_id), "RIFF");
  EXPECT_TRUE(capture::discard_cancelled_recording(*ctx, RecordingId(recording_id)));
  EXPECT_FALSE(row().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(audio_dir()));
  EXPECT_FALSE(retry_running());
  // Nothing at all to delete is a finished clean-up too.
  EXPECT_TRUE(capture::discard_cancelled_recording(*ctx, RecordingId("5d9e6a2b-1c3f-4e8a-9b7d-2f1e0c9a8b7d")));
}

TEST_F(CancelledCleanup, ARowThatCannotBecomeATombstoneKeepsItsAudio) {
  LogCapture logs;
  insert_row();
  write_audio();
  // The trigger refuses updates only, so exactly the step that turns the row into a tombstone
  // fails while the row can still be read.
  ASSERT_TRUE(ctx->history().lock()->db().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON recordings BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  EXPECT_FALSE(capture::discard_cancelled_recording(*ctx, RecordingId(session::testing::recording_id)));
  EXPECT_TRUE(logs.contains("could not sanitize cancelled history before audio cleanup"));
  EXPECT_TRUE(std::filesystem::exists(audio(".raw.wav")));
  // Stronger than the file still being there: no removal may even be tried while the row is not a
  // tombstone.
  EXPECT_EQ(removals(audio(".raw.wav")), 0u);
  ASSERT_TRUE(row().has_value());
  EXPECT_NE(row()->last_error_code, std::optional<std::string>("Cancelled"));
  EXPECT_TRUE(retry_running());
  // The trigger stays in place, so every retry fails in the same way and the thread gives up with
  // row and audio intact.
  drive_retries_to_end();
  EXPECT_TRUE(std::filesystem::exists(audio(".raw.wav")));
  EXPECT_TRUE(logs.contains("cancelled recording cleanup remains pending; periodic maintenance will retry"));
}

TEST_F(CancelledCleanup, AFileHeldOpenKeepsTheTombstoneAndOneRetryThreadFinishesTheJob) {
  LogCapture logs;
  insert_row();
  write_audio();
  // Only this one file refuses removal. The others must still go, and the tombstone stays for as
  // long as something is left.
  fs->hold_open(audio(".raw.wav"));
  EXPECT_FALSE(capture::discard_cancelled_recording(*ctx, RecordingId(session::testing::recording_id)));
  ASSERT_TRUE(row().has_value());
  EXPECT_EQ(row()->last_error_code, std::optional<std::string>("Cancelled"));
  EXPECT_TRUE(std::filesystem::exists(audio(".raw.wav")));
  EXPECT_FALSE(std::filesystem::exists(audio(".processed.wav")));
  EXPECT_TRUE(logs.contains("remove cancelled audio artifact error="));
  EXPECT_TRUE(logs.contains(fmt::format("file={}", audio(".raw.wav").string())));
  EXPECT_TRUE(logs.contains("cancelled audio cleanup remains pending"));
  EXPECT_TRUE(logs.contains("recording_id=" + std::string(session::testing::recording_id)));

  // The thread's first attempt fails too and it sleeps; a second discard starts no second thread.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_FALSE(capture::discard_cancelled_recording(*ctx, RecordingId(session::testing::recording_id)));
  // A pause in real time, while the manual clock stands still, gives a second thread the chance to
  // show itself. Its first attempt would add another "1" to the log.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(attempts_of(logs, "retry deleting cancelled recording after storage failure"),
            std::vector<std::string>{"1"});

  fs->let_go(audio(".raw.wav"));
  // Exactly the first wait, so the sleeping thread wakes and finds the file free.
  clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return !retry_running(); }));
  EXPECT_FALSE(row().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(audio_dir()));

  // After that thread ended, a new clean-up may start a new one.
  insert_row();
  // The hold is on the path, so it can be set before the file exists, and writing the file still
  // works.
  fs->hold_open(audio(".raw.wav"));
  write_audio();
  EXPECT_FALSE(capture::discard_cancelled_recording(*ctx, RecordingId(session::testing::recording_id)));
  EXPECT_TRUE(retry_running());
  fs->let_go(audio(".raw.wav"));
  drive_retries_to_end();
  EXPECT_FALSE(row().has_value());
}

TEST_F(CancelledCleanup, RetryWaitsDoubleAndAStagedLeftoverKeepsItRetrying) {
  struct Case {
    const char* name;
    std::string id;  // as the caller hands it over; files are named after the canonical form
  };
  // Three spellings of the same id. The staged file carries the canonical one, so the last two
  // cases pass only if the clean-up converts the id before it builds file names.
  const Case cases[] = {{"Canonical", session::testing::recording_id},
                        {"UpperCase", "3F2C1D7E-9B8A-4C6D-8E5F-0A1B2C3D4E5F"},
                        {"Braced", "{3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Also empties the call log: otherwise the second case would start with the eight removals of
    // the first.
    fs->clear();
    insert_row();
    const auto staged = audio_dir() / staged_name(recording_id);
    murmia::testing::write_file(staged, "RIFF");
    // The leftover can't be removed in any attempt, so none of them counts as finished although
    // there is no other audio.
    fs->hold_open(staged);
    // The raw file doesn't exist here, but each attempt tries to remove it once, so these calls
    // count the attempts.
    auto attempts = [&] { return removals(audio(".raw.wav")); };

    spawn_cancelled_cleanup_retry(*ctx, RecordingId(c.id));
    const platform::Instant start = clock->now();
    // Eight attempts have seven waits between them: 100, 200, 400, 800, 1600, 3200 and 6400 ms,
    // 12700 ms in all. After the eighth the thread ends without another wait.
    for (std::size_t attempt = 1; attempt <= 8; ++attempt) {
      ASSERT_TRUE(eventually([&] { return attempts() == attempt; }));
      if (attempt == 8) break;
      // The clock may move only once the thread sleeps. Time advanced earlier would not count
      // towards its wait.
      ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
      // The shift doubles the wait: attempt 1 gives 100 ms * 1, attempt 4 gives 100 ms * 8. The
      // clock stops 1 ms short to show that the thread sleeps on, and the last millisecond wakes
      // it.
      const platform::Duration wait = 100ms * (1 << (attempt - 1));
      clock->advance(wait - 1ms);
      std::this_thread::sleep_for(15ms);
      EXPECT_EQ(attempts(), attempt) << "woke before " << wait.count() << " ns";
      clock->advance(1ms);
    }
    ASSERT_TRUE(eventually([&] { return !retry_running(c.id); }));
    EXPECT_EQ(clock->now() - start, 12700ms);
    EXPECT_EQ(attempts(), 8u);
    // Only attempts 1, 2, 4 and 8 are logged, so a long row of failures doesn't fill the log.
    EXPECT_EQ(attempts_of(logs, "retry deleting cancelled recording after storage failure"),
              (std::vector<std::string>{"1", "2", "4", "8"}));
    EXPECT_EQ(attempts_of(logs, "cancelled recording cleanup remains pending; periodic maintenance will retry"),
              std::vector<std::string>{"8"});
    EXPECT_TRUE(std::filesystem::exists(staged));
    // All cases share one recording, so the hold, the file and the row must be gone before the
    // next one sets them up again.
    fs->let_go(staged);
    std::filesystem::remove(staged);
    ASSERT_TRUE(ctx->history().lock()->db().exec("DELETE FROM recordings"));
  }
}

TEST_F(CancelledCleanup, RetryEndings) {
  struct Case {
    const char* name;
    std::filesystem::path database;
    std::filesystem::path audio;
    std::string id;
    std::vector<std::string> open_errors;  // attempts that logged the open ERROR
    bool clean;                            // verified clean on the first attempt
  };
  // A plain file where the database path needs a folder, so opening the history fails in every
  // attempt.
  murmia::testing::write_file(dir / "not-a-folder", "x");
  const Case cases[] = {
      {"DatabaseCannotBeOpened",
       dir / "not-a-folder" / "history.sqlite",
       audio_dir(),
       session::testing::recording_id,
       {"1", "2", "4", "8"},
       false},
      {"NotAUuid", dir / "history.sqlite", audio_dir(), "not-a-uuid", {}, false},
      {"NoAudioFolder", dir / "history.sqlite", dir / "no-audio", recording_id, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The retry is called directly and not through the spawning function, so the test makes the
    // claim. Without it the set would be empty and drive_retries_to_end would return at once.
    ctx->recordings().cleanup_retry_ids()->claim(RecordingId(c.id));
    auto running = std::async(std::launch::async, [&] {
      retry_cancelled_cleanup({c.database, c.audio, RecordingId(c.id), ctx->recordings().cleanup_retry_ids()});
    });
    // Taken after the thread has started, which is no race: the manual clock moves only in the
    // call below.
    const platform::Instant start = clock->now();
    drive_retries_to_end();
    // Waits for the function to return and passes on an exception thrown in it.
    running.get();
    EXPECT_EQ(attempts_of(logs, "retry opening history to delete cancelled recording"), c.open_errors);
    if (c.clean) {
      // An unmoved clock shows that the first attempt was enough: a missing audio folder counts as
      // nothing left to delete.
      EXPECT_EQ(clock->now(), start);
      EXPECT_TRUE(attempts_of(logs, "retry deleting cancelled recording after storage failure").empty());
    } else {
      EXPECT_EQ(attempts_of(logs, "retry deleting cancelled recording after storage failure"),
                (std::vector<std::string>{"1", "2", "4", "8"}));
      EXPECT_EQ(attempts_of(logs, "cancelled recording cleanup remains pending; periodic maintenance will retry"),
                std::vector<std::string>{"8"});
    }
  }
}

TEST_F(CancelledCleanup, ClearActiveRecordingOnlyForTheActiveId) {
  auto guard = std::make_shared<capture::CaptureDiscardGuard>();
  ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
  ctx->dictation().set_capture_stop(guard);
  ctx->dictation().set_pipeline_cancel(platform::CancelOwner());
  {
    // Both calls are made with the exit flags locked, and the braces release the lock before the
    // state is read.
    std::lock_guard flags(ctx->exit().exit_flags_lock());
    capture::clear_active_recording(*ctx, RecordingId("5d9e6a2b-1c3f-4e8a-9b7d-2f1e0c9a8b7d"));
  }
  // Another recording's id must leave all three alone: the active id, the capture's guard and the
  // armed cancel. The matching id below clears them together.
  EXPECT_EQ(ctx->dictation().active_recording_id(), std::optional<std::string>(recording_id));
  EXPECT_EQ(ctx->dictation().capture_stop(), guard);
  EXPECT_TRUE(ctx->dictation().pipeline_cancel_armed());
  {
    std::lock_guard flags(ctx->exit().exit_flags_lock());
    capture::clear_active_recording(*ctx, RecordingId(recording_id));
  }
  EXPECT_FALSE(ctx->dictation().active_recording_id().has_value());
  EXPECT_EQ(ctx->dictation().capture_stop(), nullptr);
  EXPECT_FALSE(ctx->dictation().pipeline_cancel_armed());
}

}  // namespace
}  // namespace murmia::app_history
