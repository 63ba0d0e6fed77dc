// Retrying and reprocessing stored recordings on a real history file with real WAV files, HTTPS to the provider
// stand-in on 127.0.0.1: the answers, the rows and files they leave, cancels, a database that refuses the final
// write, and the refusals.
#include <regex>

#include <nlohmann/json.hpp>

#include "app/capture/deferred_exit.h"
#include "app/history/retry_finalization.h"
#include "app/history/startup_recovery.h"
#include "app/retry/reprocess.h"
#include "app/shutdown/shutdown.h"
#include "history/recording_json.h"
#include "history_retry_fixture.h"
#include "platform/testing/manual_clock.h"
#include "support/clock_scope.h"
#include "support/eventually.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using murmia::testing::eventually;
using session::testing::recording_id;
using testing::HistoryRetryTest;
using testing::json_answer;
using testing::LogCapture;
using testing::Stored;
using testing::text_answer;
using namespace std::chrono_literals;

// Well formed as a UUID but different from the fixture's id: it has no row until a test stores one
// under it.
constexpr const char* other_id = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

// One rule turns "world" into "Welt", so a transcript of "hello world" shows by its text whether
// replacements ran.
settings::ReplacementGroup world_to_welt() {
  settings::ReplacementGroup g;
  g.id = "g1";
  g.name = "mine";
  g.enabled = true;
  g.rules.push_back({"world", {}, "Welt", false});
  return g;
}

// Calling error() is only valid on a failed result, so success is answered first; the text goes
// into assertion messages.
std::string error_text(const Result<history::HistoryRecording>& r) {
  return r ? std::string("ok") : format_app_error_debug(r.error());
}

// This goes through the command, whose answer is JSON text, and then checks that text against the
// row the run left in the history file.
TEST_F(HistoryRetryTest, RetryAnswersTheCompletedRecordingWithReplacementsAndTheAttemptCountTakenOver) {
  change_settings([](settings::AppSettings& s) {
    s.text_replacements.enabled = true;
    s.text_replacements.groups.push_back(world_to_welt());
    s.model = "current/model";
  });
  fallback = text_answer("hello world", 0.004);
  // The row carries "stored/model" while the settings say "current/model", so the model in the
  // answer tells which of the two an OpenRouter retry uses.
  store({.attempt_count = 2});

  auto answer = retry::run_history_retry_command(app, RecordingId(session::testing::recording_id), false);
  // Work the run left on the runtime is finished first, so the checks on the row, events and
  // notifications below do not race with it.
  platform::Runtime::global().drain();
  ASSERT_TRUE(answer) << format_app_error_debug(answer.error());

  const auto json = nlohmann::json::parse(*answer);
  EXPECT_EQ(json.at("status"), "completed");
  EXPECT_EQ(json.at("transcript"), "hello Welt");
  EXPECT_EQ(json.at("attemptCount"), 3);  // the stored two and this run's one
  EXPECT_EQ(json.at("model"), "current/model");
  EXPECT_TRUE(json.at("lastErrorCode").is_null());
  EXPECT_TRUE(json.at("lastErrorMessage").is_null());
  EXPECT_EQ(json.at("cost"), 0.004);

  const auto r = row();
  ASSERT_TRUE(r);
  std::string written;
  history::serialize_recording(*r, written);
  // Comparing the whole text catches any field where the answer and the stored row differ, beyond
  // those picked out above.
  EXPECT_EQ(written, *answer);
  EXPECT_EQ(r->processed_audio_path, file(".processed.wav"));
  EXPECT_TRUE(r->completed_at.has_value());

  // The processed copy was sent, and only the stored files are left.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/audio/transcriptions");
  EXPECT_NE(requests[0].body.find("current/model"), std::string::npos);
  EXPECT_NE(requests[0].body.find("name=\"language\""), std::string::npos);
  EXPECT_EQ(audio_files(), (std::set<std::string>{file(".raw.wav"), file(".processed.wav")}));
  EXPECT_TRUE(settled());
  EXPECT_TRUE(platform::probes::Notifications::shown().empty());
  EXPECT_FALSE(events->named("history://changed").empty());
}

// The row still names the processed file after it is gone from disk, so the choice of source has
// to look at the file and not just at the path. No processed copy may be left behind by the
// fallback either.
TEST_F(HistoryRetryTest, RetryOfAMissingProcessedFileSendsTheRawCapture) {
  store({});
  std::filesystem::remove(audio(".processed.wav"));
  auto result = retry(false);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->status, history::RecordingStatus::completed);
  EXPECT_EQ(audio_files(), (std::set<std::string>{file(".raw.wav")}));
}

// A manual run starts from the raw capture and must not overwrite the earlier processed file, so
// all three files are expected at the end.
TEST_F(HistoryRetryTest, ManualReprocessWritesANewProcessedFileAndKeepsTheEarlierOne) {
  store({});
  auto result = retry(true);
  ASSERT_TRUE(result) << error_text(result);

  ASSERT_TRUE(result->processed_audio_path);
  const std::string name = *result->processed_audio_path;
  // The part after "processed-" has to be a version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b. A fresh name for each run is what keeps the earlier file untouched.
  EXPECT_TRUE(std::regex_match(
      name, std::regex(std::string(session::testing::recording_id) +
                       R"(\.processed-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.wav)")))
      << name;
  EXPECT_EQ(row()->processed_audio_path, name);
  EXPECT_EQ(result->status, history::RecordingStatus::completed);
  EXPECT_EQ(audio_files(), (std::set<std::string>{file(".raw.wav"), file(".processed.wav"), name}));
  // The new file is the raw capture filtered at 48 kHz.
  auto written = audio::read_capture_wav(audio_dir() / name);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->sample_rate, 48000u);
  // 48 samples per millisecond times the stored 1500 ms gives 72,000, so the processing may
  // neither trim nor pad the recording.
  EXPECT_EQ(written->samples.size(), 48u * 1500u);
}

// Neither "stored/model" nor "current/model" may reach OpenAI. The provider comes from the row,
// and with it the endpoint, the key and the model.
TEST_F(HistoryRetryTest, AnOpenAiRecordingGoesOutWithItsModelAndAutoLanguageSendsNone) {
  change_settings([](settings::AppSettings& s) {
    s.language = "auto";
    s.model = "current/model";
  });
  store({.provider = "openai"});
  auto result = retry(false);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->model, "gpt-transcribe");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-openai-key");
  EXPECT_NE(requests[0].body.find("gpt-transcribe"), std::string::npos);
  // The whole form field has to be absent; sending "auto" as a value would fail here too.
  EXPECT_EQ(requests[0].body.find("name=\"language\""), std::string::npos);
}

// The manual run has written a new processed file and marked the row by the time its request
// arrives, so the cancel has both to undo.
TEST_F(HistoryRetryTest, ACancelWhileTheUploadIsHeldRestoresTheRowAndRemovesTheNewFile) {
  // The status starts as completed and not as the default failed, so a cancel that merely marked
  // the row failed would be noticed.
  const auto before = store({.status = history::RecordingStatus::completed, .error_code = {}, .error_message = {}});
  on_request = [](const testing::RecordedRequest&, testing::StandInConnection& c) { c.stall(); };
  auto running = start_retry(true);
  // Waiting for the request pins the cancel to the upload. An earlier cancel could hit the run
  // before it marked the row as processing.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(row()->status, history::RecordingStatus::processing);

  ASSERT_TRUE(retry::cancel_history_retry(app, *ctx, RecordingId(session::testing::recording_id)));
  auto result = running.get();
  platform::Runtime::global().drain();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  const auto after = row();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, before.status);
  EXPECT_EQ(after->model, before.model);
  EXPECT_EQ(after->processed_audio_path, before.processed_audio_path);
  // The file made for this run is gone, while the earlier processed file that the restored row
  // names is still there.
  EXPECT_EQ(audio_files(), (std::set<std::string>{file(".raw.wav"), file(".processed.wav")}));
  EXPECT_TRUE(platform::probes::Notifications::shown().empty());
  EXPECT_TRUE(settled());
}

// The retry that follows must succeed: a cancel for an id that is not running may not be
// remembered and applied to the next run.
TEST_F(HistoryRetryTest, CancellingAnIdThatDoesNotRunAnswersNullAndChangesNothing) {
  store({});
  EXPECT_TRUE(retry::cancel_history_retry(app, *ctx, RecordingId(session::testing::recording_id)));
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
  auto result = retry(false);
  EXPECT_TRUE(result) << error_text(result);
}

// The final write is refused by a trigger until the test drops it; the loop's waits run on the manual clock.
TEST_F(HistoryRetryTest, ARefusedFinalWriteIsRetriedAndReportedOnce) {
  LogCapture logs;
  // The manual clock has to be in place before the run starts, so that the waits between writes
  // end only when the test advances it.
  murmia::testing::ClockScope<platform::ManualClock> clock;
  store({});
  // The function must be registered on this connection before an update fires the trigger that
  // calls it. RAISE(ABORT) undoes what the statement changed in the database, but not this
  // counter, since it lives in the test's memory.
  count_refused_writes();
  // Marking the row as processing at the start passes, because the condition looks at the new
  // status; the final write to another status is refused.
  exec(
      "CREATE TRIGGER refuse_final BEFORE UPDATE ON recordings WHEN NEW.status <> 'processing' BEGIN "
      "SELECT note_refused_write(); SELECT RAISE(ABORT, 'disk on fire'); END;");

  auto running = start_retry(false);
  // The waits double: 100, 200 and 400 ms after refusals one, two and three. Each turn waits for
  // the refusal and then for the sleeper, because time advanced before the run sleeps would not
  // count towards its wait.
  for (int backoff = 0; backoff < 3; ++backoff) {
    ASSERT_TRUE(eventually([&] { return refused_writes.load() == backoff + 1; }));
    clock->wait_for_sleepers(1);
    // Dropped while the run sleeps in its third wait, so the fourth write goes through and the
    // counter stays at 3.
    if (backoff == 2) exec("DROP TRIGGER refuse_final");
    clock->advance(100ms * (1 << backoff));
  }
  auto result = running.get();
  platform::Runtime::global().drain();

  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(refused_writes.load(), 3);
  EXPECT_EQ(result->status, history::RecordingStatus::completed);
  // The caller gets the row as it was finally stored, even though the first three writes of it
  // were refused.
  EXPECT_EQ(*row(), *result);
  std::size_t errors = 0;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::error) {
      ++errors;
      EXPECT_EQ(r.message, "history retry finalization retained for recovery");
    }
  }
  // Three refusals leave a single error record and a single notification, so a long outage does
  // not repeat itself to the user.
  EXPECT_EQ(errors, 1u);
  EXPECT_TRUE(platform::probes::Notifications::wait_for(1));
  EXPECT_EQ(platform::probes::Notifications::shown().size(), 1u);
  EXPECT_TRUE(settled());
}

// Here the trigger is never dropped, so only the exit can end the loop of waits. The run must then
// return the storage error and free its slot, or the exit would wait for it forever.
TEST_F(HistoryRetryTest, ARefusedFinalWriteGivesUpOnceTheExitBegins) {
  LogCapture logs;
  murmia::testing::ClockScope<platform::ManualClock> clock;
  store({});
  count_refused_writes();
  // The restore of a run the exit cancels is refused as well.
  exec(
      "CREATE TRIGGER refuse_final BEFORE UPDATE ON recordings WHEN NEW.status <> 'processing' BEGIN "
      "SELECT note_refused_write(); SELECT RAISE(ABORT, 'disk on fire'); END;");
  (void)ctx->exit().keep_first_exit_request(session::ExitRequest{session::ExitRequest::exit, 0});

  auto running = start_retry(false);
  // The exit begins only after the first write was refused and the run is asleep, which puts it
  // inside the waiting loop and not in the upload.
  ASSERT_TRUE(eventually([&] { return refused_writes.load() == 1; }));
  clock->wait_for_sleepers(1);
  shutdown::stop_captures_for_exit(app, *ctx);
  EXPECT_FALSE(capture::complete_deferred_exit(app, *ctx));  // the run still holds its slot
  // This ends the first wait. One more write is refused, which makes two, and the run gives up
  // instead of going on to a 200 ms wait.
  clock->advance(100ms);
  auto result = running.get();
  platform::Runtime::global().drain();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::StorageFailed);
  EXPECT_NE(result.error().detail().find("disk on fire"), std::string::npos) << result.error().detail();
  EXPECT_EQ(refused_writes.load(), 2);
  EXPECT_TRUE(settled());
  // The exit that could not complete above has gone out by now, without the test asking again: the
  // end of the run lets it through.
  EXPECT_TRUE(ctx->exit().exit_dispatched());
  // No final status could be written, so the row keeps the mark from the start of the run. The
  // startup recovery in the next test picks up such a row.
  EXPECT_EQ(row()->status, history::RecordingStatus::processing);
  std::vector<std::string> errors;
  for (const auto& r : logs.records()) {
    if (r.level != log::Level::error) continue;
    errors.push_back(r.message);
    for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find("hello world"), std::string::npos) << name;
  }
  // The order counts: the refused write is reported when it is first held back, and giving up is a
  // second, separate record.
  EXPECT_EQ(errors, (std::vector<std::string>{"history retry finalization retained for recovery",
                                              "history retry finalization abandoned at exit"}));
  EXPECT_TRUE(logs.contains("recording_id=" + std::string(session::testing::recording_id)));
  EXPECT_TRUE(logs.contains("outcome=Cancelled"));
}

// The exit cuts a refused result write short: the transcript of that run is gone, but the row keeps its audio and
// the next start makes it retryable, so a retry after the restart stores the transcript.
TEST_F(HistoryRetryTest, AResultWriteCutShortByTheExitLeavesTheRowRetryableAfterTheRestart) {
  store({});
  // Taken before the run, this set is compared after the cut and again after the recovery, since a
  // retry is only possible while the audio is there.
  const std::set<std::string> files = audio_files();
  exec(
      "CREATE TRIGGER refuse_final BEFORE UPDATE ON recordings WHEN NEW.status <> 'processing' BEGIN "
      "SELECT RAISE(ABORT, 'disk on fire'); END;");
  {
    // The manual clock lasts only for this block. The recovery and the second retry run after it
    // is gone, so nothing there has to advance time.
    murmia::testing::ClockScope<platform::ManualClock> clock;
    (void)ctx->exit().keep_first_exit_request(session::ExitRequest{session::ExitRequest::exit, 0});
    auto running = start_retry(false);
    clock->wait_for_sleepers(1);  // the first write was refused; the run waits to write again
    shutdown::stop_captures_for_exit(app, *ctx);
    clock->advance(100ms);
    auto result = running.get();
    platform::Runtime::global().drain();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageFailed);
  }
  // This has to come before the recovery, which moves the row from processing to interrupted, a
  // write the trigger would refuse as well.
  exec("DROP TRIGGER refuse_final;");
  EXPECT_EQ(row()->status, history::RecordingStatus::processing);
  EXPECT_EQ(audio_files(), files) << "the audio stays";

  // The next start, on the same folder.
  {
    // A second handle on the same file stands for the new process, while the fixture's own stays
    // open. The local name hides the fixture's store() inside this block.
    auto store = history::open_history_database(dir.path() / "history.sqlite");
    ASSERT_TRUE(store);
    settings::LoadedSettings loaded{ctx->settings().get()};
    ASSERT_TRUE(app_history::run_startup_recovery(*store, audio_dir(), loaded));
  }
  auto recovered = row();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->status, history::RecordingStatus::interrupted);
  EXPECT_EQ(recovered->raw_audio_path, std::optional<std::string>(file(".raw.wav")));
  EXPECT_EQ(recovered->processed_audio_path, std::optional<std::string>(file(".processed.wav")));
  EXPECT_EQ(audio_files(), files);

  // The same context plays the restarted program, so the exit state of the first half is withdrawn
  // by hand before another run may start.
  ctx->exit().set_exit_in_progress(false);
  ctx->exit().withdraw_exit_request();
  auto again = retry(false);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(row()->status, history::RecordingStatus::completed);
  EXPECT_TRUE(row()->transcript.has_value());
  EXPECT_TRUE(settled());
}

// The second call must be turned away while the first holds the recording, whether it is a retry
// or a manual reprocess, and the first must still finish normally.
TEST_F(HistoryRetryTest, ASecondRetryWhileOneRunsIsRefusedWithoutANotification) {
  store({});
  on_request = [](const testing::RecordedRequest&, testing::StandInConnection& c) { c.stall(); };
  auto running = start_retry(false);
  ASSERT_TRUE(server.wait_for_requests(1));
  for (const bool manual : {false, true}) {
    auto second = retry::run_history_retry(app, RecordingId(session::testing::recording_id), manual);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::TranscriptionInProgress);
  }
  EXPECT_TRUE(platform::probes::Notifications::shown().empty());
  // Cleared before the release, so that a further request of the first run would get the ordinary
  // answer and not be held again.
  on_request = nullptr;
  server.release();
  auto first = running.get();
  EXPECT_TRUE(first) << error_text(first);
  EXPECT_TRUE(settled());
}

TEST_F(HistoryRetryTest, AFailedTranscriptionStoresItsCodeAndRussianTextAndKeepsTheTranscript) {
  // With automatic retries off, the single 401 answer is final and the run goes straight to
  // storing its failure.
  change_settings([](settings::AppSettings& s) { s.retry.automatic_retries = false; });
  store({.status = history::RecordingStatus::completed,
         .error_code = {},
         .error_message = {},
         .transcript = std::string("old words")});
  fallback = json_answer(401, R"({"error":{"message":"bad key"}})");
  auto result = retry(false);
  ASSERT_FALSE(result);
  const ErrorKind kind = result.error().kind();
  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, history::RecordingStatus::failed);
  EXPECT_EQ(r->last_error_code, std::string(error_code_name(kind)));
  // The stored text is chosen by the error's kind; the provider's own "bad key" does not reach the
  // row.
  EXPECT_EQ(r->last_error_message, error_kind_message_ru(kind));
  // The row goes from completed to failed, yet the words from the earlier success survive, so a
  // failed retry costs the user nothing already transcribed.
  EXPECT_EQ(r->transcript, "old words");
  EXPECT_TRUE(platform::probes::Notifications::wait_for(1));
  EXPECT_EQ(platform::probes::Notifications::shown().size(), 1u);
  EXPECT_TRUE(settled());
}

// Every refusal and failure before the row is marked leaves the row as it was and only the stored files.
enum class Arrange { nothing, no_disclosure, dictation_running, no_key, files_gone };

// One refused start: the row to store, what to change after storing it, and the error expected.
// The detail is compared exactly, so an empty one means the error must carry none, and toast says
// whether one notification is due.
struct Refusal {
  const char* name;
  bool manual;
  Stored stored;
  Arrange arrange;
  ErrorKind kind;
  std::string detail;
  bool toast;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// otherwise it would dump the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class HistoryRetryRefusals : public HistoryRetryTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HistoryRetryRefusals, LeaveTheRowAndTheFilesAsTheyWere) {
  const Refusal& c = GetParam();
  store(c.stored);
  // The arrangement comes after the row is stored, so files_gone leaves a row that names two files
  // which no longer exist.
  switch (c.arrange) {
    case Arrange::nothing:
      break;
    case Arrange::no_disclosure:
      change_settings([](settings::AppSettings& s) { s.first_run_complete = false; });
      break;
    case Arrange::dictation_running:
      // The claim is for a different id, which shows that one running transcription blocks a retry
      // of any recording. It also leaves settled() true, as that asks about the retried id.
      ctx->recordings().claim_transcription(RecordingId(other_id));
      break;
    case Arrange::no_key:
      ASSERT_TRUE(transcription::delete_provider_api_key(settings::TranscriptionProvider::openrouter));
      break;
    case Arrange::files_gone:
      std::filesystem::remove(audio(".raw.wav"));
      std::filesystem::remove(audio(".processed.wav"));
      break;
  }
  // Both snapshots follow the arrangement, so files it deleted are not held against the run.
  const auto row_before = row();
  const auto files_before = audio_files();

  auto result = retry(c.manual);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), c.kind) << format_app_error_debug(result.error());
  EXPECT_EQ(result.error().detail(), c.detail);
  EXPECT_EQ(row(), row_before);
  EXPECT_EQ(audio_files(), files_before);
  // A notification shows on a thread of its own.
  if (c.toast) EXPECT_TRUE(platform::probes::Notifications::wait_for(1));
  EXPECT_EQ(platform::probes::Notifications::shown().size(), c.toast ? 1u : 0u);
  EXPECT_TRUE(settled());
  EXPECT_TRUE(server.requests().empty());
}

// Refusals for the disclosure or for a transcription in progress stay silent; the rest show one
// notification. For the lengths, 0 stores a WAV without samples, while an empty optional stores no
// file and no path. ManualWithoutARawFile still has its processed copy: a manual run does not fall
// back to it.
const Refusal refusals[] = {
    {"BeforeTheDisclosure", false, {}, Arrange::no_disclosure, ErrorKind::DisclosureRequired, "", false},
    {"ManualBeforeTheDisclosure", true, {}, Arrange::no_disclosure, ErrorKind::DisclosureRequired, "", false},
    {"WhileADictationTranscribes",
     false,
     {},
     Arrange::dictation_running,
     ErrorKind::TranscriptionInProgress,
     "",
     false},
    {"WithoutAKey", false, {}, Arrange::no_key, ErrorKind::InvalidApiKey, "", true},
    {"NeitherPath",
     false,
     {.raw_ms = {}, .processed_ms = {}},
     Arrange::nothing,
     ErrorKind::StorageFailed,
     "audio missing",
     true},
    {"NeitherFile", false, {}, Arrange::files_gone, ErrorKind::StorageFailed, "audio missing", true},
    {"ManualWithoutARawFile",
     true,
     {.raw_ms = {}},
     Arrange::nothing,
     ErrorKind::StorageFailed,
     "original audio missing",
     true},
    {"EmptySource",
     false,
     {.raw_ms = 0, .processed_ms = {}},
     Arrange::nothing,
     ErrorKind::AudioProcessingFailed,
     "capture contains no audio samples",
     true},
    {"ManualEmptyRawCapture",
     true,
     {.raw_ms = 0},
     Arrange::nothing,
     ErrorKind::AudioProcessingFailed,
     "capture contains no audio samples",
     true},
    {"UnknownProvider",
     false,
     {.provider = "whisperco"},
     Arrange::nothing,
     ErrorKind::RequestValidationFailed,
     "unknown recording provider",
     true},
};

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores; hence no spaces in the table.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryRetryRefusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryRetryTest, BadIdsAreAnsweredWithoutTouchingAnything) {
  // Rows carry UUID ids: an unknown one is simply missing.
  auto unknown = retry(false, other_id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), storage_failed("recording missing"));

  // A planted row whose id is no UUID never names a new file.
  const std::string planted = "../../planted";
  history::HistoryRecording r = insert_row(planted);
  // The file exists and has an ordinary name, so the refusal can come only from the id and not
  // from missing audio.
  write_wav(audio_dir() / "planted.raw.wav", 500);
  r.raw_audio_path = "planted.raw.wav";
  r.provider = "openrouter";
  update_row(r);
  const auto files_before = audio_files();
  // Run as manual because that path builds a new file name from the id; with "../../" in it the
  // name would point outside the audio folder.
  auto manual = retry(true, planted);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), storage_failed("invalid recording id"));
  EXPECT_EQ(audio_files(), files_before);
  EXPECT_EQ(row(planted)->status, r.status);
  EXPECT_TRUE(settled());
}

TEST_F(HistoryRetryTest, ARowRemovedBeforeTheStartOrDuringTheTranscriptionIsReported) {
  // Deletes the rows but leaves the WAV files, so the file checks below see just what the run
  // itself added or removed. The lock ends with the call, leaving the history free for the run.
  auto remove_row = [this] {
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::delete_recording_rows(*h, session::testing::recording_id));
  };
  {
    SCOPED_TRACE("before the row is marked");
    store({});
    // The hook fires after the run has loaded the row but before it marks it, so the update meets
    // a row that has vanished in between.
    auto result = retry(true, session::testing::recording_id, {.before_mark_started = remove_row});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), storage_failed("recording was removed before retry started"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(audio_files(), (std::set<std::string>{file(".raw.wav"), file(".processed.wav")}));
    EXPECT_TRUE(settled());
  }
  {
    SCOPED_TRACE("during the transcription");
    // The first part deleted the row, so it is stored again under the same id.
    store({});
    // The removal happens while the run waits for its answer, after the row was marked, so it is
    // the final write that finds nothing.
    on_request = [&](const testing::RecordedRequest&, testing::StandInConnection&) { remove_row(); };
    auto result = retry(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), storage_failed("recording was removed before retry completed"));
    // The final write may update a row but not bring a deleted one back, and the processed file
    // made for the run must go as well.
    EXPECT_FALSE(row().has_value());
    EXPECT_EQ(audio_files(), (std::set<std::string>{file(".raw.wav"), file(".processed.wav")}));
    EXPECT_TRUE(settled());
  }
}

// RecordingTruncated is kept whatever its message. RecordingTooLarge is kept only if the message
// speaks of truncation or of a maximum size, in upper or lower case; with "file too big" or no
// message it is cleared. The word "truncated" under another code does not help.
TEST(RetryTruncationMarker, KeepsOnlyTheErrorsThatMarkATruncatedRecording) {
  struct Case {
    const char* code;
    std::optional<std::string> message;
    bool kept;
  };
  const Case cases[] = {
      {"RecordingTruncated", std::nullopt, true},
      {"RecordingTruncated", "anything", true},
      {"RecordingTooLarge", "Recording TRUNCATED at the limit", true},
      {"RecordingTooLarge", "reached the Maximum Size", true},
      {"RecordingTooLarge", "over the maximum RECORDING size", true},
      {"RecordingTooLarge", "file too big", false},
      {"RecordingTooLarge", std::nullopt, false},
      {"RateLimited", "truncated", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::keeps_truncation_marker(std::string(c.code), c.message), c.kept)
        << c.code << " " << c.message.value_or("<none>");
  }
  EXPECT_FALSE(session::keeps_truncation_marker(std::nullopt, std::nullopt));
}

// The transcript is new but the audio is still cut, so the code and message outlive a success that
// would clear other errors.
TEST_F(HistoryRetryTest, ASuccessfulRetryKeepsATruncationMarker) {
  store({.error_code = std::string("RecordingTooLarge"), .error_message = std::string("Maximum Recording Size hit")});
  auto result = retry(false);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->last_error_code, "RecordingTooLarge");
  EXPECT_EQ(result->last_error_message, "Maximum Recording Size hit");
}

// The stored error alone decides: a recording as long as the capture's length limit whose last failure was a
// rate limit is cleared like any other, and only a kept truncation mark survives.
TEST_F(HistoryRetryTest, ASuccessfulRetryOfARecordingCutAtTheLengthLimitFollowsItsStoredError) {
  struct Case {
    const char* name;
    const char* id;
    std::string code;
    std::optional<std::string> message;
    bool kept;
  };
  const Case cases[] = {
      {"a rate limit clears both", "a1000000-0000-4000-8000-000000000001", "RateLimited", "Превышен лимит запросов",
       false},
      {"a provider failure clears both", "a1000000-0000-4000-8000-000000000002", "ProviderUnavailable", std::nullopt,
       false},
      {"the cut's own mark stays", "a1000000-0000-4000-8000-000000000003", "RecordingTruncated", "Recording truncated",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own id, so the rows do not collide. This local hides the fixture's row(),
    // which is why the lookup further down goes through this.
    history::HistoryRecording row = store({.error_code = c.code, .error_message = c.message}, c.id);
    // store() took 1500 ms from the WAV it wrote, so the long duration is put on the row
    // afterwards. Only the row claims it; the file stays short.
    row.duration_ms = 781248;  // the capture's whole length limit
    {
      // The lock is confined to this block, because the retry below needs the history on a thread
      // of its own.
      auto h = ctx->history().lock();
      ASSERT_TRUE(history::commit_recording_update(*h, row));
    }
    auto result = retry(false, c.id);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->status, history::RecordingStatus::completed);
    if (c.kept) {
      EXPECT_EQ(result->last_error_code, c.code);
      EXPECT_EQ(result->last_error_message, c.message);
    } else {
      EXPECT_EQ(result->last_error_code, std::nullopt);
      EXPECT_EQ(result->last_error_message, std::nullopt);
    }
    const auto stored = this->row(c.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->last_error_code, result->last_error_code);
  }
}

// The commands cannot reach a retry of the live dictation (the probe refuses while a session is active), so the
// session is set up by hand while the stand-in holds the request.
TEST_F(HistoryRetryTest, TheLiveSessionFollowsTheRetryOfItsOwnRecordingOnly) {
  // The same steps run twice, with the live dictation on the retried recording and then on a
  // different one; only the first may end the session.
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the active recording" : "another recording");
    events->clear();
    store({}, own ? session::testing::recording_id : other_id);
    const std::string retried = own ? recording_id : other_id;
    // The session turns active only once the request is in, when the run is past its start checks;
    // set earlier, it would have the retry refused.
    on_request = [&](const testing::RecordedRequest&, testing::StandInConnection&) {
      ctx->dictation().set_active_recording_id(RecordingId(recording_id));
      *ctx->session().lock() = session::state::Transcribing{1};
    };
    auto result = retry(false, retried);
    ASSERT_TRUE(result) << error_text(result);
    if (own) {
      // Finishing its own recording returns the session to Idle and clears the active id. In the
      // other round both must stay as the callback set them.
      EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
      EXPECT_EQ(ctx->dictation().active_recording_id(), std::nullopt);
    } else {
      EXPECT_TRUE(std::holds_alternative<session::state::Transcribing>(session::read_session_state(*ctx)));
      EXPECT_EQ(ctx->dictation().active_recording_id(), std::string(recording_id));
    }
    // The round with another recording ends with the session still Transcribing, so the callback,
    // the state and the active id are all reset by hand and no round depends on the one before.
    on_request = nullptr;
    *ctx->session().lock() = session::state::Idle{};
    ctx->dictation().set_active_recording_id(std::nullopt);
  }
}

}  // namespace
}  // namespace murmia::dictation
