// The dictation pipeline end to end: a stopped capture saved on the pumped main loop, the pipeline on the runtime,
// real SQLite, real WAV files, HTTPS to the provider stand-in on 127.0.0.1 and the text typed into the target.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/dictation/pipeline.h"
#include "app/processing/attempt_reporter.h"
#include "app/processing/transcribe.h"
#include "history/retention.h"
#include "pipeline_fixture.h"
#include "platform/testing/manual_clock.h"
#include "support/clock_scope.h"
#include "support/deep_json.h"
#include "support/log_capture.h"
#include "support/signal.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using session::testing::recording_id;
using testing::json_answer;
using testing::newer_id;
using testing::on_disk;
using testing::PipelineTest;
using testing::staged_files;
using testing::text_answer;
using namespace std::chrono_literals;
// The raw recording moved aside and the upload copy are freed only once the run's last row is committed: freeing
// a long file holds up every flush to the disk made meanwhile, so they wait out the request and the answer's
// commit, and both are gone before the dictation ends.
TEST_F(PipelineTest, TheRunsFilesAreFreedOnlyAfterTheCompletedRow) {
  const auto folder = audio(".raw.wav").parent_path();
  // Both counts start at -1, so a hook that never ran can't pass for a folder with no staged file.
  // They are atomic because the hooks don't run on the test's own thread.
  std::atomic<int> staged_at_request{-1}, staged_at_answer{-1};
  std::atomic<bool> upload_at_answer{false};
  on_request = [&](const testing::RecordedRequest&, testing::StandInConnection&) {
    // By the time the request arrives the raw file has already been moved aside but not yet freed,
    // which makes the expected count 1.
    staged_at_request.store(staged_files(folder));
  };
  processing::ProcessingHooks hooks;
  // Looks at the folder a second time between the answer and the end of the run: a count that is
  // still 1 shows that the answer alone frees nothing.
  hooks.after_provider_answer = [&] {
    staged_at_answer.store(staged_files(folder));
    upload_at_answer.store(on_disk(audio(".processed.stt.wav")));
  };
  // The hooks have to be in place before the dictation starts, since its one run is the only
  // chance to take both readings.
  set_pipeline_hooks(hooks);
  const std::uint64_t generation = start_dictation();
  stop_with(outcome_of(1500), generation);

  EXPECT_EQ(staged_at_request.load(), 1);
  EXPECT_EQ(staged_at_answer.load(), 1);
  EXPECT_TRUE(upload_at_answer.load());
  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, history::RecordingStatus::completed);
  EXPECT_EQ(r->raw_audio_path, std::nullopt);
  EXPECT_EQ(typed(), u"hello world");
  EXPECT_EQ(staged_files(folder), 0);
  EXPECT_FALSE(on_disk(audio(".raw.wav")));
  EXPECT_FALSE(on_disk(audio(".processed.stt.wav")));
  EXPECT_TRUE(on_disk(audio(".processed.wav")));
}

struct Scenario {
  const char* name;
  std::vector<testing::StandInResponse> answers;
  std::function<void(settings::AppSettings&)> settings;
  std::function<void(audio::CaptureOutcome&, session::AppContext&)> outcome;
  std::vector<std::string> states;
  std::optional<history::RecordingStatus> status;  // none: no row is left
  // Not only for failures: a completed row can carry a code too, as the truncated capture does
  // with RecordingTruncated.
  std::optional<std::string> code;
  // Each entry reads outcome/category/status/cost, with "-" for a value that is absent:
  // "error/http/502/-" failed with a status and no cost, "success/-/200/0.002" has no error
  // category.
  std::vector<std::string> attempts;
  std::size_t requests;
  bool raw_kept;
};

// A success answer whose usage is nested `depth` levels deep.
testing::StandInResponse deep_usage_answer(std::size_t depth) {
  // The text itself is valid, so only the depth of the usage can make the answer fail.
  return json_answer(200, R"({"text":"hello world","usage":)" + murmia::testing::nested_arrays(depth) + "}");
}

// Provider, model and key change together: the key is stored for each provider separately, and the
// model here has no "openai/" prefix, unlike the one in a default run's row.
void use_openai(settings::AppSettings& s) {
  s.transcription_provider = settings::TranscriptionProvider::openai;
  s.model = "gpt-transcribe";
  EXPECT_TRUE(transcription::store_provider_api_key(settings::TranscriptionProvider::openai, "sk-openai-key"));
}

// A deep answer fails as malformed, once, with no retry, for either provider.
Scenario deep_answer(const char* name, std::size_t depth, bool openai) {
  // The raw file is not kept although the run fails: the processed file already stood for the
  // recording when the request was sent.
  return {name,
          {deep_usage_answer(depth)},
          [openai](settings::AppSettings& s) {
            // With retries off, one scripted answer and one attempt are enough, whether or not
            // such a failure would be retried.
            s.retry.automatic_retries = false;
            if (openai) use_openai(s);
          },
          nullptr,
          {"saving", "processingAudio", "transcribing(1)", "failed(ResponseMalformed)", "idle"},
          history::RecordingStatus::failed,
          "ResponseMalformed",
          {"error/other/200/-"},
          1,
          false};
}

// The waits double from one retry to the next, 540 and then 1080 ms. In the failing rows,
// `raw_kept` is true where the run ended before a request was sent and false once one was.
// RowGoneBeforeTheSave is the exception: it sends nothing, yet its raw file must be gone.
const Scenario scenarios[] = {
    {"RetriedTwiceThenAnswered",
     {json_answer(502, "{}"), json_answer(502, "{}"), text_answer("third time")},
     nullptr,
     nullptr,
     {"saving", "processingAudio", "transcribing(1)", "retryWaiting(1,540)", "transcribing(2)", "retryWaiting(2,1080)",
      "transcribing(3)", "idle"},
     history::RecordingStatus::completed,
     std::nullopt,
     {"error/http/502/-", "error/http/502/-", "success/-/200/0.002"},
     3,
     false},
    {"AutomaticRetriesOff",
     {json_answer(429, "{}")},
     [](settings::AppSettings& s) { s.retry.automatic_retries = false; },
     nullptr,
     {"saving", "processingAudio", "transcribing(1)", "failed(RateLimited)", "idle"},
     history::RecordingStatus::failed,
     "RateLimited",
     {"error/http/429/-"},
     1,
     false},
    {"TruncatedCaptureStillRuns",
     {},
     nullptr,
     [](audio::CaptureOutcome& o, session::AppContext&) {
       // The recording still runs to a completed row, but the cut has to show in three places: the
       // row's code, a notification and the overlay's limit flag.
       o.truncated = true;
       o.limit_reached = true;
     },
     {"saving", "processingAudio", "transcribing(1)", "idle"},
     history::RecordingStatus::completed,
     "RecordingTruncated",
     {"success/-/200/0.002"},
     1,
     false},
    {"StreamFailureStartsNoPipeline",
     {},
     nullptr,
     [](audio::CaptureOutcome& o, session::AppContext&) { o.stream_error = "device removed"; },
     {"saving", "failed(AudioCaptureFailed)", "idle"},
     history::RecordingStatus::failed,
     "AudioCaptureFailed",
     {},
     0,
     true},
    {"EmptyCaptureKeepsTheListedRaw",
     {},
     nullptr,
     [](audio::CaptureOutcome& o, session::AppContext& ctx) {
       // A well-formed WAV with no samples fails in the audio processing, while the damaged file
       // further down can't be read at all and ends as StorageFailed.
       ASSERT_TRUE(audio::write_wav_file(o.path, 48000, {}).has_value());
       // A leftover temporary file beside the raw one: the run must remove it even though it fails
       // and keeps the raw file.
       murmia::testing::write_file(o.path.string() + ".tmp", "RIFF");
       o.duration_ms = 0;
       (void)ctx;
     },
     {"saving", "processingAudio", "failed(AudioProcessingFailed)", "idle"},
     history::RecordingStatus::failed,
     "AudioProcessingFailed",
     {},
     0,
     true},
    {"SameIdAlreadyTranscribing",
     {},
     nullptr,
     [](audio::CaptureOutcome&, session::AppContext& ctx) {
       // Takes the claim before the pipeline can, so the run gets as far as processingAudio and is
       // then refused. The claim is the test's own, so the test body has to clear it afterwards.
       ctx.recordings().claim_transcription(RecordingId(session::testing::recording_id));
     },
     {"saving", "processingAudio", "failed(TranscriptionInProgress)", "idle"},
     history::RecordingStatus::failed,
     "TranscriptionInProgress",
     {},
     0,
     true},
    {"GarbageAnswer",
     {json_answer(200, "<html>not json</html>")},
     [](settings::AppSettings& s) { s.retry.automatic_retries = false; },
     nullptr,
     {"saving", "processingAudio", "transcribing(1)", "failed(ResponseMalformed)", "idle"},
     history::RecordingStatus::failed,
     "ResponseMalformed",
     {"error/other/200/-"},
     1,
     false},
    {"DamagedWav",
     {},
     nullptr,
     [](audio::CaptureOutcome& o, session::AppContext&) { murmia::testing::write_file(o.path, "RIFF\x10garbage"); },
     {"saving", "processingAudio", "failed(StorageFailed)", "idle"},
     history::RecordingStatus::failed,
     "StorageFailed",
     {},
     0,
     true},
    {"RowGoneBeforeTheSave",
     {},
     nullptr,
     [](audio::CaptureOutcome&, session::AppContext& ctx) {
       // Runs after the dictation has made its row and before the stop, so the save finds nothing
       // to update. The ASSERT leaves only this lambda, not the test.
       ASSERT_TRUE(history::delete_recording_rows(*ctx.history().lock(), session::testing::recording_id).has_value());
     },
     {"saving", "failed(StorageFailed)", "idle"},
     std::nullopt,
     std::nullopt,
     {},
     0,
     false},
    deep_answer("OpenRouterUsageAThousandDeep", 1'000, false),
    deep_answer("OpenRouterUsageAHundredThousandDeep", 100'000, false),
    deep_answer("OpenRouterUsageTwoMillionDeep", 2'000'000, false),
    deep_answer("OpenAiUsageAThousandDeep", 1'000, true),
    deep_answer("OpenAiUsageAHundredThousandDeep", 100'000, true),
    deep_answer("OpenAiUsageTwoMillionDeep", 2'000'000, true),
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing case.
// Without it the parameter would be shown as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class PipelineScenarios : public PipelineTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(PipelineScenarios, EndsAsScripted) {
  const Scenario& c = GetParam();
  // Answers and settings must be set before the dictation starts. The outcome is changed only
  // between start and stop, when the row and the raw file exist for the scenario to damage.
  script_answers(c.answers);
  if (c.settings) change_settings(c.settings);
  const std::uint64_t generation = start_dictation();
  auto o = outcome_of(1500);
  if (c.outcome) c.outcome(o, *ctx);
  stop_with(o, generation);
  if (std::string(c.name) == "SameIdAlreadyTranscribing") ctx->recordings().clear_running_transcriptions();

  EXPECT_EQ(states(), c.states);
  const auto r = row();
  // Has to stop the test on a mismatch: the checks below read `*c.status` whenever there is a row.
  ASSERT_EQ(r.has_value(), c.status.has_value());
  if (r) {
    EXPECT_EQ(r->status, *c.status);
    // Two empty values compare equal, so a plain success must leave no error code in the row.
    EXPECT_EQ(r->last_error_code, c.code);
  }
  EXPECT_EQ(attempt_outcomes(), c.attempts);
  EXPECT_EQ(server.requests().size(), c.requests);
  EXPECT_EQ(on_disk(audio(".raw.wav")), c.raw_kept);
  // Whatever the ending, no moved-aside, temporary or upload file may stay behind. Only the raw
  // file itself depends on the scenario.
  EXPECT_EQ(staged_files(audio(".raw.wav").parent_path()), 0);
  EXPECT_FALSE(on_disk(audio(".raw.wav.tmp")));
  EXPECT_FALSE(on_disk(audio(".processed.stt.wav")));
  const bool delivered = c.status == history::RecordingStatus::completed;
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
  EXPECT_EQ(ctx->dictation().active_recording_id(), std::nullopt);
  // Text is typed exactly when the row is completed, so a failed run must type nothing at all.
  EXPECT_EQ(!typed().empty(), delivered);
  if (delivered) {
    // Reading the row is allowed here because a completed scenario expects one and the ASSERT
    // above has found it. For the scenario retried twice, three requests must give an attempt
    // count of 3.
    EXPECT_EQ(r->attempt_count, static_cast<std::int64_t>(c.requests));
  }
  // A capture cut by its length limit is told even when its text is delivered.
  const bool limit = std::string(c.name) == "TruncatedCaptureStillRuns";
  // Every ending but a plain delivery is told once. The scenario retried twice gives 0, since
  // failed attempts that end in success are not told; a final failure or the length limit gives 1.
  EXPECT_EQ(platform::probes::Notifications::shown().size(), delivered && !limit ? 0u : 1u);
  EXPECT_EQ(ctx->overlay().overlay().limit_reached, limit);
}

// Each failed attempt is logged with its status (when the provider answered), category, latency and error, and
// each retry with the failed attempt's status.
TEST_F(PipelineTest, FailedAttemptsAndRetriesAreLoggedWithStatusAndLatency) {
  murmia::testing::LogCapture logs;
  script_answers({json_answer(502, "{}"), text_answer("second time")});
  const std::uint64_t generation = start_dictation();
  stop_with(outcome_of(1500), generation);
  ASSERT_EQ(server.requests().size(), 2u);
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) {
    if (line.find("stt attempt failed") != std::string::npos ||
        line.find("retrying transcription") != std::string::npos) {
      // The lines keep their order in the log, so the checks by index also prove that the failure
      // is logged before the retry.
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  // A pattern, because the latency and the error text vary from run to run. The delay in the retry
  // line is fixed and compared exactly.
  const std::regex failed(
      "^murmia_lib::app::session stt attempt failed attempt=1 status=502 category=http retryable=true "
      "latency_ms=[0-9]+ error=.+$");
  EXPECT_TRUE(std::regex_match(lines[0], failed)) << lines[0];
  // attempt=1 is the attempt that failed, not the one about to start.
  EXPECT_EQ(lines[1], "murmia_lib::app::session retrying transcription attempt=1 delay_ms=540 status=502");
}

// The detached waiters take over late results: an explicit stop's result still goes to the main thread; an
// auxiliary capture's output is discarded, its callback runs once and a deferred exit may go on.
TEST_F(PipelineTest, LateResultsReachTheirWaiters) {
  const std::uint64_t generation = start_dictation();
  // The waiter starts before anything is sent and blocks on the receiver, which is how a result
  // that comes late is played.
  auto [sender, receiver] = platform::oneshot<capture::CaptureJoin>();
  std::thread waiter(wait_capture_stop_result, std::move(receiver), app, RecordingId(session::testing::recording_id),
                     generation);
  sender.send(capture::CaptureJoin(capture::CaptureResult(outcome_of(1500))));
  waiter.join();
  // Joining the waiter proves only that the result was handed on. The main loop must be pumped for
  // the stop to be taken up, and the runtime drained for the run to finish.
  ASSERT_TRUE(pump([&] { return rests() && !ctx->dictation().capture_stopping(); }));
  platform::Runtime::global().drain();
  EXPECT_EQ(typed(), u"hello world");

  auto [closed_sender, closed_receiver] = platform::oneshot<capture::CaptureJoin>();
  // Here the sender is destroyed without sending. The waiter has to wake and return, or the join
  // below would hang.
  std::thread closed(wait_capture_stop_result, std::move(closed_receiver), app, RecordingId(recording_id), 7);
  { auto gone = std::move(closed_sender); }
  closed.join();
  loop.drain();
  // The four events are those of the first run: saving, processingAudio, transcribing(1) and idle.
  EXPECT_EQ(events->named("session://state").size(), 4u);  // nothing more

  // The filter sample's name, as the program gives it (a name such as "aux.wav" is a device of Windows, no file).
  const auto aux = audio_dir() / "filter-sample.wav";
  write_wav(aux, 100);
  AuxCaptureJoin join{app, std::make_shared<capture::CaptureDiscardGuard>(aux),
                      std::make_shared<AuxCaptureJoin::CallbackSlot>(), ctx};
  // No capture thread runs here, so the test itself marks the capture as finished.
  join.guard->capture_finished.store(true);
  int callbacks = 0;
  join.callback->callback = [&] { ++callbacks; };
  auto [aux_sender, aux_receiver] = platform::oneshot<capture::CaptureJoin>();
  // The thread works on a copy of `join`, but guard and callback slot are shared pointers, so what
  // it does shows in the test's own copy. The plain counter is read only after the thread is
  // joined.
  std::thread aux_waiter(
      [receiver = std::move(aux_receiver), join]() mutable { wait_aux_capture_end(std::move(receiver), join); });
  // The late result is an error on purpose: the file must be discarded and the callback run for a
  // failed capture as well.
  aux_sender.send(capture::CaptureJoin(capture::CaptureResult(std::unexpected(capture::capture_failed("late")))));
  aux_waiter.join();
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(on_disk(aux));
  EXPECT_TRUE(join.guard->discard_requested.load());
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each one to be
// unique, which binds the `name` of every scenario.
INSTANTIATE_TEST_SUITE_P(Table, PipelineScenarios, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmia::dictation
