// A dictation's row through its one writer, on a real history file: what the saved capture, the transcript of a
// dictation and of a retry, and a retry's end leave on the row.
#include <gtest/gtest.h>

#include "app/locale/ui_text.h"
#include "app/session/recording_row.h"
#include "session_fixture.h"

namespace murmia::session {
namespace {

using history::RecordingStatus;
using testing::recording_id;
using testing::SessionTest;

class RecordingRowTest : public SessionTest {};

// A cut alone leaves the row in processing, with the truncation kept as a mark, so the dictation
// can go on. A stream error makes the row failed and replaces that mark.
TEST_F(RecordingRowTest, TheSavedCaptureFollowsTheOutcomesFlags) {
  struct Case {
    const char* name;
    bool truncated;
    std::optional<std::string> stream_error;
    RecordingStatus status;
    std::optional<std::string> code;
    std::optional<std::string> message;
  };
  const std::string failed_text = error_kind_message_ru(ErrorKind::AudioCaptureFailed);
  const Case cases[] = {
      {"clean", false, std::nullopt, RecordingStatus::processing, std::nullopt, std::nullopt},
      {"truncated", true, std::nullopt, RecordingStatus::processing, "RecordingTruncated", "Recording truncated"},
      {"stream failure wins over the cut", true, "device gone", RecordingStatus::failed, "AudioCaptureFailed",
       failed_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one id, so each round inserts the row and deletes it at its end. No code or
    // message can carry over from the case before.
    insert_row();
    audio::CaptureOutcome outcome;
    outcome.path = audio_dir() / (std::string(recording_id) + ".raw.wav");
    outcome.duration_ms = 1250;
    outcome.truncated = c.truncated;
    outcome.stream_error = c.stream_error;
    auto written = commit_saved_capture(*ctx, RecordingId(recording_id), outcome);
    ASSERT_TRUE(written.has_value());
    // The result has two layers. The outer one says whether the row was written; the inner one
    // holds the stream error, if there was one. A failed capture is therefore still a successful
    // write.
    EXPECT_EQ(written->has_value(), c.stream_error.has_value());
    if (*written) {
      // The caller gets the device's own text, while the row gets the fixed Russian message for
      // the kind.
      EXPECT_EQ((*written)->detail(), "device gone");
    }
    auto stored = row();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->raw_audio_path, std::string(recording_id) + ".raw.wav");
    EXPECT_EQ(stored->duration_ms, 1250);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_EQ(stored->last_error_code, c.code);
    EXPECT_EQ(stored->last_error_message, c.message);
    // The lock lasts until the end of the round, so it is released before the next insert.
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::delete_recording_rows(*h, recording_id).has_value());
  }
}

// Covers two refusals: no row for the id, and an outcome whose path has no file name. Each returns
// an error with its own detail.
TEST_F(RecordingRowTest, ASavedCaptureWithoutItsRowOrFileNameWritesNothing) {
  audio::CaptureOutcome outcome;
  outcome.path = audio_dir() / "x.raw.wav";
  auto missing = commit_saved_capture(*ctx, RecordingId(recording_id), outcome);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().detail(), "recording missing");

  // Keeps the row as inserted, to show below that the refused call changed neither the audio name
  // nor the duration.
  const auto before = insert_row();
  outcome.path = std::filesystem::path();
  auto nameless = commit_saved_capture(*ctx, RecordingId(recording_id), outcome);
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().detail(), "capture output path is invalid");
  auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->raw_audio_path, before.raw_audio_path);
  EXPECT_EQ(stored->duration_ms, before.duration_ms);
}

// A dictation's transcript keeps the cut's mark it had and takes the run's attempt count; a retry's keeps the
// higher count and keeps an error only as a truncation mark.
TEST_F(RecordingRowTest, ATranscriptKeepsOnlyATruncationMark) {
  // These values are set only on the record passed to the commit. Its count of 4 gives way to the
  // run's 2, while its truncation mark must come through unchanged.
  auto work = insert_row();
  work.attempt_count = 4;
  work.last_error_code = "RecordingTruncated";
  work.last_error_message = "Recording truncated";
  // The columns include the attempt count 2, the cost 0.5 and the latency 120, which are checked
  // on the stored row.
  ASSERT_TRUE(commit_completed_dictation(*ctx, work, TranscriptColumns{"hello", 2, "{}", 0.5, "g", 120}).has_value());
  auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, RecordingStatus::completed);
  EXPECT_EQ(stored->transcript, "hello");
  EXPECT_EQ(stored->attempt_count, 2);
  EXPECT_EQ(stored->cost, 0.5);
  EXPECT_EQ(stored->latency_ms, 120);
  EXPECT_EQ(stored->last_error_code, "RecordingTruncated");
  EXPECT_TRUE(stored->completed_at.has_value());

  struct Case {
    std::optional<std::string> code;
    std::int64_t duration_ms;
    std::optional<std::string> kept;
  };
  // The error's code alone decides whether it is kept. The first two cases differ only in duration
  // and both lose the error.
  const Case cases[] = {
      {"NetworkUnavailable", 1000, std::nullopt},
      {"NetworkUnavailable", 781'248, std::nullopt},  // a recording at the length limit is no exception
      {"RecordingTruncated", 1000, "RecordingTruncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.value_or("") + " " + std::to_string(c.duration_ms));
    history::HistoryRecording retried = *stored;
    retried.attempt_count = 5;
    retried.last_error_code = c.code;
    retried.last_error_message = "x";
    retried.duration_ms = c.duration_ms;
    // Works on the record in memory and writes no row, so the checks read retried. The run reports
    // 1 attempt against the record's 5, and the higher 5 stays.
    apply_retry_transcript(retried, TranscriptColumns{"again", 1, std::nullopt, std::nullopt, std::nullopt, 80});
    EXPECT_EQ(retried.status, RecordingStatus::completed);
    EXPECT_EQ(retried.transcript, "again");
    EXPECT_EQ(retried.attempt_count, 5);
    EXPECT_EQ(retried.last_error_code, c.kept);
  }
}

// Follows one row through a cancelled retry, a failed one and its removal. The same work record
// serves all three, so the results differ only by the cancel flag and by what the history holds.
TEST_F(RecordingRowTest, ARetrysEndWritesTheOutcomeOrPutsTheRowBack) {
  auto stored = insert_row();
  stored.processed_audio_path = "old.processed.wav";
  stored.status = RecordingStatus::failed;
  stored.attempt_count = 3;
  update_row(stored);
  // Copied before the retry changes anything, because this is what a cancelled run must go back
  // to.
  const history::HistoryRecording backup = stored;

  history::HistoryRecording work = stored;
  // Status, model and processed file all differ from the backup, so the checks can tell which of
  // the two records ended up in the row.
  work.status = RecordingStatus::processing;
  work.model = "new-model";
  work.processed_audio_path = "new.processed.wav";
  ASSERT_TRUE(mark_retry_started(*ctx, work).has_value());

  {
    // Cancelled: status, model and processed file come back from the row as the run first read it.
    auto h = ctx->history().lock();
    // The commit may change the record it is given, so it gets a copy and work stays usable for
    // the later steps.
    history::HistoryRecording outcome = work;
    auto restored = commit_retry_outcome(*h, outcome, backup, true);
    ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(*restored);
  }
  auto back = row();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, RecordingStatus::failed);
  EXPECT_EQ(back->model, backup.model);
  EXPECT_EQ(back->processed_audio_path, "old.processed.wav");

  {
    // Not cancelled: the outcome is written with the stored row's higher attempt count.
    auto h = ctx->history().lock();
    history::HistoryRecording outcome = work;
    // The run counts 1 attempt and the stored row 3. The higher 3 is kept and also set on outcome,
    // so the caller's copy agrees with the row.
    outcome.attempt_count = 1;
    apply_retry_failure(outcome, ErrorKind::RateLimited);
    auto written = commit_retry_outcome(*h, outcome, backup, false);
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(*written);
    EXPECT_EQ(outcome.attempt_count, 3);
  }
  back = row();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, RecordingStatus::failed);
  EXPECT_EQ(back->last_error_code, "RateLimited");
  // A retry that failed on its own keeps the model it ran with; only a cancelled one returns to
  // the old model.
  EXPECT_EQ(back->model, "new-model");

  {
    // The row disappears while the retry is under way. The commit reports this as a success
    // holding false, not as an error, and does not bring the row back.
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::delete_recording_rows(*h, recording_id).has_value());
    auto gone = commit_retry_outcome(*h, work, backup, false);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(*gone);
  }
  // Starting a retry on a removed row is an error, unlike finishing one, so the caller can stop
  // before doing any work.
  auto again = mark_retry_started(*ctx, work);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().detail(), "recording was removed before retry started");
}

}  // namespace
}  // namespace murmia::session
