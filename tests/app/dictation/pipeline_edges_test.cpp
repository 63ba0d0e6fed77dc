// The pipeline's edges: long provider waits, a missing key, stale and superseded dictations, the upload size
// limit, cancels that land at the awkward moments, a completed row that will not commit, usage rows the database
// refuses, and a stored audio name that points outside the audio folder.
#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/dictation/pipeline.h"
#include "app/processing/attempt_reporter.h"
#include "app/processing/transcribe.h"
#include "pipeline_fixture.h"
#include "platform/path_text.h"
#include "platform/testing/manual_clock.h"
#include "support/clock_scope.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using session::testing::recording_id;
using testing::json_answer;
using testing::newer_id;
using testing::on_disk;
using testing::PipelineTest;
using testing::RecordedRequest;
using testing::StandInConnection;
using testing::text_answer;
using namespace std::chrono_literals;

// Compares whole entries, so the attempt and delay in brackets must match as well:
// "retryWaiting(1,3000)" is not found by "retryWaiting(1,10000)".
bool has_state(const std::vector<std::string>& states, const std::string& s) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

TEST_F(PipelineTest, RetryAfterAboveTheMaximumIsWaitedAndACancelEndsTheWaitAtOnce) {
  // The header asks for 10 s while the fixture's max_retry_delay_ms is 3000; the expected 10000 ms
  // shows that the server's delay is not cut to that maximum.
  script_answers({json_answer(429, "{}", {{"Retry-After", "10"}})});
  const std::uint64_t generation = start_dictation();
  post_capture_stop_result(app, outcome_of(1500), generation, RecordingId(session::testing::recording_id));
  // The cancel must land inside the wait, so the test holds back until the waiting state has been
  // published.
  ASSERT_TRUE(pump([&] { return has_state(states(), "retryWaiting(1,10000)"); }));
  cancel_dictation();
  // Had the cancel not ended the ten-second wait, the wait would run out and send a second attempt.
  ASSERT_TRUE(pump([&] { return !ctx->recordings().transcriptions_running(); }));
  // The workers are drained before the loop, so whatever they posted to it last has run before the
  // states are read.
  platform::Runtime::global().drain();
  loop.drain();

  EXPECT_EQ(states(), (std::vector<std::string>{"saving", "processingAudio", "transcribing(1)", "retryWaiting(1,10000)",
                                                "idle"}));
  EXPECT_EQ(attempt_outcomes(), (std::vector<std::string>{"error/http/429/-"}));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(typed().empty());
  EXPECT_FALSE(on_disk(audio(".processed.stt.wav")));
}

TEST_F(PipelineTest, NoKeyFailsTheRowWithoutARequestAndRestsAfterTheDismissDelay) {
  // The manual clock is in place before the dictation starts, so the dismissal sleeps on it. pump
  // measures real time and still ends if nothing happens.
  murmia::testing::ClockScope<platform::ManualClock> clock;
  ASSERT_TRUE(transcription::delete_provider_api_key(settings::TranscriptionProvider::openrouter));
  const std::uint64_t generation = start_dictation();
  post_capture_stop_result(app, outcome_of(1500), generation, RecordingId(session::testing::recording_id));
  ASSERT_TRUE(pump([&] { return std::holds_alternative<session::state::Failed>(session::read_session_state(*ctx)); }));
  ASSERT_TRUE(platform::probes::Notifications::wait_for(1));

  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, history::RecordingStatus::failed);
  EXPECT_EQ(r->last_error_code, "InvalidApiKey");
  EXPECT_EQ(r->last_error_message, error_kind_message_ru(ErrorKind::InvalidApiKey));
  EXPECT_EQ(r->request_started_at, std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(on_disk(audio(".processed.stt.wav")));
  EXPECT_EQ(attempt_rows(), 0);

  clock->wait_for_sleepers(1);  // the dismissal waits on the clock
  // 1900 ms must leave the failure showing and 100 ms more must end it, which places the delay
  // above 1900 and at most 2000 ms. The sleeper has to be registered first, or its delay would
  // count from the advanced time.
  clock->advance(1900ms);
  loop.drain();
  EXPECT_TRUE(std::holds_alternative<session::state::Failed>(session::read_session_state(*ctx)));
  clock->advance(100ms);
  ASSERT_TRUE(pump([&] { return std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)); }));
  // "transcribing(1)" is published although no request goes out: the missing key ends the run
  // after that state, not before it.
  EXPECT_EQ(states(), (std::vector<std::string>{"saving", "processingAudio", "transcribing(1)", "failed(InvalidApiKey)",
                                                "idle"}));
}

TEST_F(PipelineTest, AStopResultOfGenerationZeroIsStaleEvenAtCounterZero) {
  insert_row();
  // The state is set by hand because start_dictation would raise the generation, and the case
  // needs the counter still at 0.
  ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
  *ctx->session().lock() = session::state::StoppingRecording{};
  ctx->dictation().set_capture_stopping(true);
  ASSERT_EQ(ctx->dictation().session_generation(), 0u);
  // The result's generation equals the counter here, so a plain comparison would accept it; 0 has
  // to be refused as a value of its own.
  post_capture_stop_result(app, outcome_of(1500), 0, RecordingId(recording_id));
  ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_stopping(); }));
  platform::Runtime::global().drain();

  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(std::holds_alternative<session::state::StoppingRecording>(session::read_session_state(*ctx)));
  EXPECT_EQ(row(), std::nullopt);  // a processing row of a stale capture is discarded
  EXPECT_FALSE(on_disk(audio(".raw.wav")));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PipelineTest, ANewerDictationBeforeTheOutcomeGetsNoEventAndOnlyUnlistedFilesGo) {
  change_settings([](settings::AppSettings& s) { s.keep_original_recordings = true; });
  std::size_t published_before_newer = 0;
  on_request = [&](const RecordedRequest&, StandInConnection&) {
    // Counted before the newer start, which publishes nothing itself. Growth after this point
    // could therefore only come from the older dictation's pipeline.
    published_before_newer = events->named("session://state").size();
    start_dictation(newer_id);
    // No row lists this file, so it must be removed along with the prepared upload, while the two
    // listed files stay.
    murmia::testing::write_file(audio(".raw.stt.wav"), "RIFF");
  };
  const std::uint64_t generation = start_dictation();
  post_capture_stop_result(app, outcome_of(1500), generation, RecordingId(session::testing::recording_id));
  ASSERT_TRUE(pump([&] { return server.requests().size() == 1 && !ctx->recordings().transcriptions_running(); }));
  platform::Runtime::global().drain();
  loop.drain();

  EXPECT_EQ(events->named("session://state").size(), published_before_newer);
  EXPECT_EQ(ctx->dictation().active_recording_id(), newer_id);
  EXPECT_TRUE(std::holds_alternative<session::state::StoppingRecording>(session::read_session_state(*ctx)));
  const auto r = row();
  ASSERT_TRUE(r);
  // The superseded pipeline does not settle its row either, so the status is still the one it had
  // while running.
  EXPECT_EQ(r->status, history::RecordingStatus::processing);
  EXPECT_TRUE(on_disk(audio(".raw.wav")));        // listed
  EXPECT_TRUE(on_disk(audio(".processed.wav")));  // listed
  EXPECT_FALSE(on_disk(audio(".raw.stt.wav")));
  EXPECT_FALSE(on_disk(audio(".processed.stt.wav")));
  EXPECT_TRUE(typed().empty());
  // The newer start replaced the cancel flag's owner, so the request in flight ended as a cancel would end it.
  EXPECT_EQ(attempt_outcomes(), (std::vector<std::string>{"cancelled/cancelled/-/-"}));
}

// A 16 kHz mono file of exactly `bytes` bytes: a whole WAV and, when `trailing`, one byte past its data.
std::filesystem::path upload_file(const std::filesystem::path& path, std::uint64_t bytes, bool trailing) {
  const std::uint64_t wav_bytes = bytes - (trailing ? 1 : 0);
  // The WAV header takes 44 bytes and each sample 2. For 25,000,001 bytes with a trailing one,
  // wav_bytes is 25,000,000, which gives 12,499,978 samples.
  std::vector<float> samples((wav_bytes - 44) / 2, 0.01f);
  EXPECT_TRUE(audio::write_wav_file(path, 16000, samples).has_value());
  // Two-byte samples after a 44-byte header always make an even size, so an odd total needs a byte
  // appended to the finished file.
  if (trailing) std::ofstream(path, std::ios::binary | std::ios::app).put('\0');
  EXPECT_EQ(std::filesystem::file_size(path), bytes);
  return path;
}

TEST_F(PipelineTest, TheUploadLimitIsTwentyFiveMillionBytes) {
  // Calls the retry loop directly, without the preparation step, so the upload has exactly the
  // size the test chose.
  auto run_on = [&](const std::filesystem::path& path) {
    processing::TranscriptionRun run(app);
    run.recording_id = RecordingId(session::testing::recording_id);
    run.upload_path = path;
    // 12,499,978 samples at 16 kHz last about 781 seconds, which matches the file at the limit.
    run.prepared_duration = 781s;
    run.api_key = "sk-test-key";
    run.model = "openai/gpt-transcribe";
    run.retry = ctx->settings().get().retry;
    return processing::transcribe_with_retry(std::move(run));
  };
  const auto too_large = run_on(upload_file(audio(".big.stt.wav"), 25'000'001, true));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), AppError(ErrorKind::RecordingTooLarge));
  // The size is checked before anything is sent, so an oversized file costs no request.
  EXPECT_TRUE(server.requests().empty());

  const auto at_limit = run_on(upload_file(audio(".edge.stt.wav"), 25'000'000, false));
  ASSERT_TRUE(at_limit) << error_kind_message(at_limit.error());
  EXPECT_EQ(at_limit->attempt_count, 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  // The body holds the file and its form fields and so exceeds 25,000,000 bytes. The limit
  // therefore applies to the file and is inclusive.
  EXPECT_GT(server.requests()[0].body.size(), 25'000'000u);
}

TEST_F(PipelineTest, ACancelCannotLandBetweenTheReportersCheckAndItsApply) {
  std::thread canceller;
  std::atomic<bool> cancel_done{false};
  // Starts as true so that the test fails if the hook never runs.
  bool finished_inside = true;
  std::atomic<int> calls{0};
  processing::ProcessingHooks hooks;
  hooks.attempt_check_and_apply = [&] {
    // The cancel is launched from the first call alone; a second would assign over a thread that
    // is still joinable, which terminates the process.
    if (calls.fetch_add(1) != 0) return;
    // cancel_dictation takes exit_flags_lock, so on its own thread it stays blocked for as long as
    // the hook's caller holds that lock.
    canceller = std::thread([&] {
      cancel_dictation();
      cancel_done.store(true);
    });
    // Gives a cancel that is not held back ample time to finish, so that finished_inside would
    // catch it.
    std::this_thread::sleep_for(100ms);
    finished_inside = cancel_done.load();
  };
  set_pipeline_hooks(hooks);
  // A held answer: the attempt is in flight when the cancel lands, and the cancel abandons it.
  on_request = [](const RecordedRequest&, StandInConnection& c) { c.stall(); };
  const std::uint64_t generation = start_dictation();
  post_capture_stop_result(app, outcome_of(1500), generation, RecordingId(session::testing::recording_id));
  // Waiting for the transcription to end as well means the hook has returned, so `canceller` and
  // finished_inside are set before they are used below.
  ASSERT_TRUE(pump([&] { return cancel_done.load() && !ctx->recordings().transcriptions_running(); }));
  canceller.join();
  platform::Runtime::global().drain();
  loop.drain();

  EXPECT_FALSE(finished_inside);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
  EXPECT_EQ(ctx->dictation().active_recording_id(), std::nullopt);
  EXPECT_EQ(states().back(), "idle");
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(attempt_outcomes(), (std::vector<std::string>{"cancelled/cancelled/-/-"}));  // abandoned in flight
}

TEST_F(PipelineTest, ACancelDuringPreparationLeavesOnlyTheCancelsOwnTransition) {
  const std::uint64_t generation = start_dictation();
  // Another thread holds operation_lock: the preparation job waits there for its retention pass.
  std::promise<void> held, release;
  std::thread holder([&] {
    std::unique_lock operation(ctx->operation_lock());
    held.set_value();
    release.get_future().wait();
  });
  // The result is posted only once the lock is really held; otherwise the preparation could slip
  // past before the holder gets it.
  held.get_future().wait();
  post_capture_stop_result(app, outcome_of(1500), generation, RecordingId(session::testing::recording_id));
  ASSERT_TRUE(pump([&] { return has_state(states(), "processingAudio"); }));
  // The state is published before the job reaches the lock and nothing signals its arrival there,
  // so a short sleep lets it get that far.
  std::this_thread::sleep_for(50ms);
  // The cancel comes before the release, so the job finds itself cancelled as soon as it can go
  // on.
  cancel_dictation();
  release.set_value();
  holder.join();
  platform::Runtime::global().drain();
  loop.drain();

  // No "transcribing(1)" and no second "idle": the cancelled job publishes nothing after it wakes.
  EXPECT_EQ(states(), (std::vector<std::string>{"saving", "processingAudio", "idle"}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(!ctx->recordings().transcriptions_running());
  EXPECT_FALSE(on_disk(audio(".processed.wav")));
  EXPECT_TRUE(on_disk(audio(".raw.wav")));  // the row lists it; the cancel's own clean-up owns it
}

TEST_F(PipelineTest, ACancelAfterTheProviderAnsweredKeepsTheCostButNoText) {
  processing::ProcessingHooks hooks;
  // The hook runs once the answer is in but before its text is used, so the request has been paid
  // for when the cancel lands.
  hooks.after_provider_answer = [&] { cancel_dictation(); };
  set_pipeline_hooks(hooks);
  const std::uint64_t generation = start_dictation();
  post_capture_stop_result(app, outcome_of(1500), generation, RecordingId(session::testing::recording_id));
  ASSERT_TRUE(pump([&] { return server.requests().size() == 1 && !ctx->recordings().transcriptions_running(); }));
  platform::Runtime::global().drain();
  loop.drain();

  // 200 is the answer's status and 0.002 the default cost of text_answer; both are stored although
  // the attempt counts as cancelled.
  EXPECT_EQ(attempt_outcomes(), (std::vector<std::string>{"cancelled/cancelled/200/0.002"}));
  EXPECT_TRUE(typed().empty());
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
  EXPECT_EQ(ctx->dictation().active_recording_id(), std::nullopt);
  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, history::RecordingStatus::completed);
  EXPECT_EQ(r->transcript, std::nullopt);
}

// A temporary trigger on the shared connection that fails the next `n` writes of a completed row.
std::atomic<int> completed_failures{0};
void fail_completed(sqlite3_context* c, int, sqlite3_value**) {
  // fetch_sub returns the value before the subtraction. With 1 stored, the first call sees 1 and
  // fails the write, the next sees 0 and lets it through, and later negative values do the same.
  sqlite3_result_int(c, completed_failures.fetch_sub(1) > 0 ? 1 : 0);
}

class CompletedCommit : public PipelineTest {
 protected:
  // Call this before the dictation starts. Its ASSERTs leave just this helper, not the calling
  // test, though they still mark the test as failed.
  void fail_next(int n) {
    completed_failures.store(n);
    auto h = ctx->history().lock();
    sqlite3* db = h->db().handle();
    // An SQL function belongs to the connection it is registered on, so it must be the shared one
    // whose writes are to fail. The temporary trigger is likewise private to that connection.
    ASSERT_EQ(sqlite3_create_function(db, "fail_completed", 0, SQLITE_UTF8, nullptr, fail_completed, nullptr, nullptr),
              SQLITE_OK);
    // The trigger matches the new status, so writes of a processing or failed row pass. ABORT
    // undoes the one statement and leaves a surrounding transaction open.
    ASSERT_TRUE(
        h->db().exec("CREATE TEMP TRIGGER fail_completed BEFORE UPDATE ON main.recordings "
                     "WHEN NEW.status = 'completed' AND fail_completed() "
                     "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  }
};

TEST_F(CompletedCommit, OneFailureIsRetriedAndTheTextDelivered) {
  fail_next(1);
  const std::uint64_t generation = start_dictation();
  stop_with(outcome_of(1500), generation);
  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, history::RecordingStatus::completed);
  EXPECT_EQ(r->transcript, "hello world");
  EXPECT_EQ(typed(), u"hello world");
  EXPECT_EQ(states().back(), "idle");
}

TEST_F(CompletedCommit, TwoFailuresFailTheRowAndDeliverNothing) {
  // Two failures use up the first try and its one retry. The failed status can still be written,
  // because the trigger ignores it.
  fail_next(2);
  const std::uint64_t generation = start_dictation();
  stop_with(outcome_of(1500), generation);
  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, history::RecordingStatus::failed);
  EXPECT_EQ(r->last_error_code, "StorageFailed");
  // Text is delivered only after the completed row is stored, so nothing reaches the window here.
  EXPECT_TRUE(typed().empty());
  EXPECT_TRUE(has_state(states(), "failed(StorageFailed)"));
}

// A second connection that holds the database's write lock until released.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(platform::path_text(file).c_str(), &db_), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write,
    // and other connections could still write.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // May be called more than once: db_ is cleared, so the destructor does nothing after an explicit
  // release.
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~WriteLock() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(PipelineTest, RefusedUsageRowsAreQueuedWithOneErrorAndOneToast) {
  testing::LogCapture logs;
  std::unique_ptr<WriteLock> lock;
  std::thread releaser;
  on_request = [&](const RecordedRequest&, StandInConnection&) {
    // Taken while the request is being answered, so the writes that lead up to it succeed and
    // those that follow the answer are refused.
    lock = std::make_unique<WriteLock>(dir.path() / "history.sqlite");
    // Frees the database as soon as a usage record has been queued. Held any longer, the lock
    // would also stand in the way of the completed row.
    releaser = std::thread([&] {
      while (ctx->recordings().usage_recovery_empty()) std::this_thread::sleep_for(1ms);
      lock->release();
    });
  };
  const std::uint64_t generation = start_dictation();
  stop_with(outcome_of(1500), generation);
  releaser.join();

  EXPECT_EQ(ctx->recordings().queued_usage_count(), 1u);
  EXPECT_EQ(attempt_rows(), 0);
  const auto messages = logs.messages();
  // The message must appear exactly once, however often the refused write is tried.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "API result retained; usage journal recovery pending"), 1);
  ASSERT_TRUE(platform::probes::Notifications::wait_for(1));
  EXPECT_EQ(platform::probes::Notifications::shown().size(), 1u);
  EXPECT_EQ(typed(), u"hello world");  // storing never stops the transcription
  EXPECT_EQ(row()->status, history::RecordingStatus::completed);
}

TEST_F(PipelineTest, AFullRecoveryQueueDropsTheRecordWithAnError) {
  testing::LogCapture logs;
  insert_row();
  // The queue is filled to the brim with empty records, so the next refused one finds no room.
  for (std::size_t i = 0; i < session::usage_recovery_capacity; ++i) ctx->recordings().append_queued_usage({});
  processing::AttemptReporter reporter(app);
  reporter.ctx = ctx;
  reporter.recording_id = RecordingId(session::testing::recording_id);
  reporter.model = "m";
  // The lock comes after insert_row, whose own write it would block, and before the report, whose
  // write has to be refused.
  WriteLock lock(dir.path() / "history.sqlite");
  processing::report_attempt_event(
      reporter, processing::attempt_event::AttemptFinished{1, "success", 1500, std::nullopt, 200, 0.01, {}});
  lock.release();

  EXPECT_EQ(ctx->recordings().queued_usage_count(), session::usage_recovery_capacity);
  EXPECT_TRUE(logs.contains("ERROR murmia_lib::app::session usage recovery queue capacity exceeded"));
  // report_attempt_event's failure is read from the reporter's slot, where the caller has to look
  // for it.
  const auto failure = reporter.error_slot->take();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), ErrorKind::StorageFailed);
  // attempt_rows gives -1 when the count itself fails, so 0 means the database was readable and
  // held no row.
  EXPECT_EQ(attempt_rows(), 0);
}

TEST_F(PipelineTest, AStoredRawNameOutsideTheAudioFolderTouchesNothingThere) {
  murmia::testing::write_file(dir.path() / "outside.wav", "precious");
  const std::uint64_t generation = start_dictation();
  auto r = *row();
  // Joined to the audio folder as it stands, this name would climb out of it. The path passed to
  // the pipeline below is a proper one, so the stored name alone causes the failure.
  r.raw_audio_path = "../outside.wav";
  r.duration_ms = 1500;
  update_row(r);
  *ctx->session().lock() = session::state::ProcessingAudio{};
  // 48 samples per millisecond for 1500 ms, or 72,000 samples at 48 kHz, in step with the row's
  // duration.
  std::vector<float> samples(48 * 1500, 0.1f);
  // The pipeline is started directly, without a stop result, which is why the test sets the
  // ProcessingAudio state itself.
  run_dictation_pipeline(
      PipelineStart{app, RecordingId(session::testing::recording_id), audio(".raw.wav"), samples, generation, {}});
  platform::Runtime::global().drain();
  loop.drain();

  EXPECT_TRUE(on_disk(dir.path() / "outside.wav"));
  // The content is compared too, since a file that was overwritten would still exist.
  EXPECT_EQ(murmia::testing::read_file(dir.path() / "outside.wav"), "precious");
  const auto after = row();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, history::RecordingStatus::failed);
  EXPECT_EQ(after->last_error_code, "StorageFailed");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(has_state(states(), "failed(StorageFailed)"));
}

}  // namespace
}  // namespace murmia::dictation
