// The attempt reporter on a real history file: the dictation's durations stored once, attempt rows numbered past
// the offset with their start derived from the latency, and session moves only while the run is the dictation's.
#include <gtest/gtest.h>

#include "app/processing/attempt_reporter.h"
#include "app/session/session_fixture.h"
#include "history/sqlite_db.h"

namespace murmia::processing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using session::testing::recording_id;
using session::testing::SessionTest;
using namespace std::chrono_literals;

// Tests share one context and history file here, so several reported events can land on the same
// row and be read back through SQL.
class Reporter : public SessionTest {
 protected:
  // Generation, attempt offset and durations stay at their defaults; a test sets those it needs
  // before reporting. The signal is handed over at this call, so a cancelled run needs its cancel
  // before it.
  AttemptReporter reporter() {
    AttemptReporter r(app);
    r.ctx = ctx;
    r.recording_id = RecordingId(session::testing::recording_id);
    r.model = "m";
    r.cancel = signal;
    return r;
  }
  // A NULL column comes back as nullopt, while a missing row fails the expectation on step().
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> durations() {
    auto h = ctx->history().lock();
    auto stmt =
        h->db().prepare("SELECT prepared_duration_ms, upload_duration_ms FROM usage_dictations WHERE recording_id=?1");
    EXPECT_TRUE(stmt);
    (void)stmt->bind_text(1, session::testing::recording_id);
    EXPECT_TRUE(*stmt->step());
    return {*stmt->opt_integer(0), *stmt->opt_integer(1)};
  }
  // Generation, active id and a Transcribing state together make the stored row the live
  // dictation; the session cases below then break one condition at a time.
  void make_active(std::uint64_t generation) {
    ctx->dictation().set_session_generation(generation);
    ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
    *ctx->session().lock() = session::state::Transcribing{1};
  }
  platform::CancelSignal signal;
};

// The first event stores 9000 and caps the upload of 12000 to 9000. The second brings 100 and 50,
// and the row must still read 9000 and 9000.
TEST_F(Reporter, DurationsAreStoredOnceAndTheUploadNeverAboveThePrepared) {
  insert_row();
  auto r = reporter();
  r.prepared_duration_ms = 9000;
  r.upload_duration_ms = 12000;
  report_attempt_event(r, processing::attempt_event::AttemptStarted{1});
  r.prepared_duration_ms = 100;
  r.upload_duration_ms = 50;
  report_attempt_event(r, processing::attempt_event::AttemptStarted{2});
  EXPECT_EQ(durations(), std::make_pair(std::optional<std::int64_t>(9000), std::optional<std::int64_t>(9000)));
  EXPECT_FALSE(r.error_slot->take());

  // The slot was found empty just above, so the error read next comes from this negative duration
  // alone.
  r.prepared_duration_ms = -1;
  report_attempt_event(r, processing::attempt_event::AttemptStarted{3});
  EXPECT_EQ(r.error_slot->take(), validation_failed("negative audio duration"));
}

TEST_F(Reporter, AttemptRowsCountPastTheOffsetAndStartBeforeTheirEndByTheLatency) {
  insert_row();
  auto r = reporter();
  // Attempt 1 of this run plus the offset of 2 must be stored as number 3, which the recording's
  // attempt_count has to show as well.
  r.attempt_offset = 2;
  report_attempt_event(
      r, processing::attempt_event::AttemptFinished{1, "success", 1500, std::nullopt, 200, 0.01, std::nullopt});
  auto h = ctx->history().lock();
  // julianday counts in days, so the difference is multiplied by the 86,400,000 milliseconds of a
  // day to compare with the latency.
  auto stmt = h->db().prepare(
      "SELECT attempt_number, outcome, latency_ms, (julianday(ended_at) - julianday(started_at)) * 86400000.0 "
      "FROM transcription_attempts WHERE recording_id=?1");
  ASSERT_TRUE(stmt);
  (void)stmt->bind_text(1, session::testing::recording_id);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->integer(0), 3);
  EXPECT_EQ(*stmt->text(1), "success");
  EXPECT_EQ(*stmt->integer(2), 1500);
  // A julianday near 2.46 million held in a double moves in steps of about 0.04 ms, so equality is
  // asked only to within 1 ms.
  EXPECT_NEAR(**stmt->opt_real(3), 1500.0, 1.0);
  auto stored = history::find_recording(*h, recording_id);
  EXPECT_EQ((*stored)->attempt_count, 3);
}

TEST_F(Reporter, TheSessionMovesOnlyWhileTheRunIsTheDictations) {
  insert_row();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> generation;  // the reporter's
    std::uint64_t current;                    // the context's
    bool cancelled;
    bool active;
    bool moves;
  };
  // A missing generation is not compared, so 9 in the context still lets the session move. Two
  // equal zeros do not: generation 0 never counts as the current run.
  const Case cases[] = {
      {"Current", 4, 4, false, true, true},     {"HistoryRetryWithoutGeneration", std::nullopt, 9, false, true, true},
      {"Superseded", 4, 5, false, true, false}, {"GenerationZero", 0, 0, false, true, false},
      {"SignalSet", 4, 4, true, true, false},   {"NotTheActiveRecording", 4, 4, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The SignalSet case cancels this member; without a new signal the case after it would start
    // cancelled and prove nothing.
    signal = platform::CancelSignal();
    make_active(c.current);
    if (!c.active) ctx->dictation().set_active_recording_id(RecordingId("another"));
    if (c.cancelled) signal.cancel();
    auto r = reporter();
    r.generation = c.generation;
    // Events pile up over the cases, so each compares with its own starting count: one more when
    // the session moves, none otherwise.
    const auto published = events->named("session://state").size();
    report_attempt_event(r, attempt_event::RetryPlanned{1, 540ms});
    const bool moved = std::holds_alternative<session::state::RetryWaiting>(session::read_session_state(*ctx));
    EXPECT_EQ(moved, c.moves);
    EXPECT_EQ(events->named("session://state").size(), published + (c.moves ? 1 : 0));
  }
}

}  // namespace
}  // namespace murmia::processing
