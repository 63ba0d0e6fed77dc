// Comparison runs end to end against the HTTPS stand-in: the slots as the models answer, the published states,
// the usage rows, cancellation of requests in flight, usage that cannot be stored, parallel requests, and the
// checks that refuse a run before anything changes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/compare/compare_run.h"
#include "app/compare/compare_state.h"
#include "app/dictation/dictation_control.h"
#include "app/startup/maintenance.h"
#include "commands/dispatcher.h"
#include "compare_fixture.h"
#include "history/history_commands.h"
#include "platform/testing/audio_probe.h"
#include "platform/testing/hang_guard.h"
#include "platform/testing/invoke_probe.h"
#include "support/deep_json.h"
#include "support/eventually.h"
#include "ui_config/command_access.h"

namespace murmia::compare {
namespace {

using namespace testing;
using murmia::testing::eventually;
using nlohmann::json;

constexpr const char* refuse_compare_inserts =
    "CREATE TRIGGER refuse_compare BEFORE INSERT ON usage_attempts WHEN NEW.operation_kind='compare' "
    "BEGIN SELECT RAISE(ABORT,'compare usage refused by the test'); END";

class CompareRunTest : public CompareTest {
 public:
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Blocks until the run has ended. A failure becomes an object with "code" and "detail", so
  // callers tell success by the absence of "code" and check that before they read the slots.
  json run() {
    auto answer = run_model_compare(app);
    if (!answer) return json{{"code", error_code_name(answer.error().kind())}, {"detail", answer.error().detail()}};
    return json::parse(*answer);
  }
  // slotModel:status:error-or-text:attempt of a state's slots.
  static std::vector<std::string> slots_of(const json& state) {
    std::vector<std::string> out;
    for (const auto& s : state.at("slots")) {
      // Only a done slot shows its text; each other status shows its error, with null written as
      // "-". A slot whose first attempt has not begun reads "model/a:running:-:0".
      const json shown = s.at("status") == "done" ? s.at("text") : s.at("error");
      out.push_back(s.at("model").get<std::string>() + ":" + s.at("status").get<std::string>() + ":" +
                    (shown.is_null() ? "-" : shown.get<std::string>()) + ":" +
                    std::to_string(s.at("attempt").get<int>()));
    }
    return out;
  }
  // Gives one "id|recording|model|cost" text per attempt, with "-" where no cost was stored.
  // Sorting by model and then by id puts a model's second attempt after its first, whatever order
  // the parallel requests ended in.
  std::vector<std::string> usage_rows() {
    return raw.rows(
        "SELECT attempt_id,recording_id,model,IFNULL(cost_usd,'-') FROM usage_attempts WHERE operation_kind='compare' "
        "ORDER BY model,attempt_id");
  }
  // Slot ids differ from run to run, so the expected attempt ids have to be built from the answer
  // itself. An unknown model gives an empty id, which then shows up as a mismatch in the
  // comparison of rows.
  std::string slot_id_of(const json& state, const std::string& model) {
    for (const auto& s : state.at("slots")) {
      if (s.at("model") == model) return s.at("slotId");
    }
    return {};
  }
};

TEST_F(CompareRunTest, MixedRunThroughTheDispatcherFillsEachSlotAndStoresEveryAttempt) {
  commit_clip();
  // The blanks around two of the names must be gone from both the slots and the requests, because
  // the handler below and the expected texts compare with the bare names.
  set_models({"model/a", " model/b", "model/c ", "model/d"});
  on_model = [](const std::string& model, int nth, StandInConnection&) -> std::optional<StandInResponse> {
    if (model == "model/a") return text_answer("alpha", 0.0012);
    // `nth` counts the requests of one model from 1, so only the first request of model/b is
    // turned away. Its Retry-After of 1 second is the delay_ms=1000 in the log lines checked
    // further down.
    if (model == "model/b" && nth == 1)
      return json_answer(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "1"}});
    if (model == "model/b") return text_answer("bravo");
    if (model == "model/c") return json_answer(401, R"({"error":{"message":"bad key"}})");
    // The status is a success but the body does not parse. The slot must end as ResponseMalformed
    // on attempt 1, without a retry.
    return StandInResponse{200, {{"Content-Type", "application/json"}}, "this is not json"};
  };
  platform::Runtime runtime{4, 4};
  auto handler = commands::make_invoke_handler({app, &runtime, nullptr});
  static const auto table = ui_config::resolve_access_table(ui_config::window_capabilities());
  platform::probes::InvokeAccess access{[](std::string_view command, std::string_view label) {
                                          return ui_config::check_command_access(table, command, label, label,
                                                                                 ui_config::PageOrigin::local())
                                              .has_value();
                                        },
                                        [](std::string_view command) { return ui_config::refusal_text(command); }};
  // The capture has to exist before the command is invoked, or the first attempts' lines would be
  // missed.
  murmia::testing::LogCapture logs;
  auto pending = platform::probes::invoke(handler, access, {"main", "run_model_compare", "{}", false});
  auto answered = pending.wait();
  ASSERT_TRUE(answered.has_value());
  ASSERT_EQ(answered->status, 200) << answered->body;
  const json answer = json::parse(answered->body);

  EXPECT_EQ(slots_of(answer),
            (std::vector<std::string>{"model/a:done:alpha:1", "model/b:done:bravo:2", "model/c:error:InvalidApiKey:1",
                                      "model/d:error:ResponseMalformed:1"}));
  EXPECT_FALSE(answer.at("running").get<bool>());
  EXPECT_EQ(answer.at("slots").at(0).at("cost"), 0.0012);
  // The answer for model/b carried no cost, and the slot must say null rather than 0.
  EXPECT_TRUE(answer.at("slots").at(1).at("cost").is_null());
  EXPECT_TRUE(answer.at("slots").at(0).at("latencyMs").is_number());
  const std::string run_id = answer.at("runId");
  EXPECT_EQ(answer.at("sttPath"), (audio_dir() / ("model-compare." + run_id + ".stt.wav")).string());

  // Every copy handed out is newer than the one before; the answer sits just below the last publication.
  const auto states = published();
  ASSERT_GE(states.size(), 6u);  // the slots, four outcomes, the finish, the wind-down
  for (std::size_t i = 1; i < states.size(); ++i) {
    EXPECT_GT(states[i].at("revision").get<std::uint64_t>(), states[i - 1].at("revision").get<std::uint64_t>());
  }
  // The first publication already holds a slot for each model, in the order of the settings and
  // before any attempt is counted.
  EXPECT_EQ(slots_of(states.front()), (std::vector<std::string>{"model/a:running:-:0", "model/b:running:-:0",
                                                                "model/c:running:-:0", "model/d:running:-:0"}));
  EXPECT_TRUE(states.front().at("running").get<bool>());
  EXPECT_LT(answer.at("revision").get<std::uint64_t>(), states.back().at("revision").get<std::uint64_t>());
  const auto names = event_names();
  ASSERT_FALSE(names.empty());
  // The history event comes last, right after the final state, so whoever reacts to it has already
  // been sent the end of the run.
  EXPECT_EQ(names.back(), "history://changed");
  EXPECT_EQ(names[names.size() - 2], "compare://state");

  const std::string rec = "compare:" + run_id;
  // An attempt's id is the recording id followed by the slot id and the attempt number. For run R
  // and slot S, the retry of model/b is "compare:R:S:2" and its recording id is "compare:R".
  const auto id = [&](const std::string& model, int n) {
    return "compare:" + run_id + ":" + slot_id_of(answer, model) + ":" + std::to_string(n);
  };
  // Failed attempts keep their rows too, so model/b has two: one for the 429 and one for the
  // answer that followed. Only model/a was given a cost.
  EXPECT_EQ(usage_rows(), (std::vector<std::string>{
                              id("model/a", 1) + "|" + rec + "|model/a|0.0012",
                              id("model/b", 1) + "|" + rec + "|model/b|-",
                              id("model/b", 2) + "|" + rec + "|model/b|-",
                              id("model/c", 1) + "|" + rec + "|model/c|-",
                              id("model/d", 1) + "|" + rec + "|model/d|-",
                          }));
  expect_wound_down();
  EXPECT_TRUE(ctx->recordings().usage_recovery_empty());

  // Five attempts began, three failed, one was retried after the provider's Retry-After.
  const std::string target = "murmia_lib::transcription::openrouter ";
  std::vector<std::string> attempts;
  for (const auto& line : logs.lines()) {
    if (line.starts_with(target + "stt attempt") || line.starts_with(target + "retrying")) {
      // The measured latency changes from run to run, so the text is cut before it. In a line
      // without a latency `find` gives npos; the length stays huge after the subtraction, and
      // `substr` then takes the whole rest of the line.
      attempts.push_back(line.substr(target.size(), line.find(" latency_ms") - target.size()));
    }
  }
  // The four models are asked in parallel, so the order of their log lines is not fixed. Sorting
  // makes the comparison depend only on which lines were written and how often.
  std::sort(attempts.begin(), attempts.end());
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "retrying transcription attempt=1 delay_ms=1000 status=429",
                          "stt attempt attempt=1 timeout_ms=22500",
                          "stt attempt attempt=1 timeout_ms=22500",
                          "stt attempt attempt=1 timeout_ms=22500",
                          "stt attempt attempt=1 timeout_ms=22500",
                          "stt attempt attempt=2 timeout_ms=22500",
                          "stt attempt failed attempt=1 status=200 category=other retryable=false",
                          "stt attempt failed attempt=1 status=401 category=other retryable=false",
                          "stt attempt failed attempt=1 status=429 category=http retryable=true",
                      }));
  // Nothing of the comparison holds a dictation back any more: one starts, and is cancelled again.
  platform::sim::Audio::reset();
  change_settings([](settings::AppSettings& s) {
    s.transcription_provider = settings::TranscriptionProvider::openai;  // no warm-up request
    s.input_device = "default";
    s.notifications = false;
  });
  const auto call = [&](std::string command) {
    auto p = platform::probes::invoke(handler, access, {"main", std::move(command), "{}", false});
    // Drains `loop` on this thread while the command is pending, so that work queued there can run
    // before the answer is expected. The hang guard bounds the wait.
    for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
         !p.ready() && std::chrono::steady_clock::now() < give_up;) {
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    // The waiting was done above, so this only picks up the answer. If none came, status 0 with
    // "no answer" fails the checks below with a readable text instead of hanging.
    return p.wait(0ms).value_or(platform::IpcAnswer{0, "", "no answer"});
  };
  // The same bounded draining, but for a condition instead of an answer. The condition is asked
  // once more at the end, so the result tells whether it held and not merely that time ran out.
  const auto pump = [&](const std::function<bool()>& done) {
    for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
         !done() && std::chrono::steady_clock::now() < give_up;) {
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  const auto started = call("toggle_dictation");
  EXPECT_EQ(started.status, 200) << started.body;
  // The command's answer alone does not show that recording has begun, so the session state is
  // awaited before the cancel is sent.
  ASSERT_TRUE(
      pump([&] { return std::holds_alternative<session::state::Recording>(session::read_session_state(*ctx)); }));
  EXPECT_EQ(call("cancel_dictation").body, "null");
  // Both flags must be down before the simulated audio is reset at the end; the drains in between
  // let remaining work finish first, so that none of it meets a device that was reset under it.
  ASSERT_TRUE(pump([&] { return !ctx->dictation().capture_stopping() && !ctx->dictation().capture_starting(); }));
  runtime.drain();
  platform::Runtime::global().drain();
  loop.drain();
  platform::sim::Audio::reset();
}

TEST_F(CompareRunTest, CancelAbortsTheStalledRequestAndTheRunAnswers) {
  commit_clip();
  set_models({"model/quick", "model/stalled"});
  on_model = [](const std::string& model, int, StandInConnection& connection) -> std::optional<StandInResponse> {
    // Holds this one request open on the server's side, while the handler goes on to answer the
    // quick model at once.
    if (model == "model/stalled") connection.stall();
    return text_answer("text of " + model, 0.5);
  };
  json answer;
  // The run blocks its caller, so it needs a thread of its own for the cancel to come in the
  // middle. `answer` is written there and must be read only after the join.
  std::thread runner([&] { answer = run(); });
  // Cancel once the stalled request is on the wire and the quick model's outcome has been published (the
  // outcome is written before its publication takes the next revision).
  ASSERT_TRUE(server.wait_for_requests(2));
  ASSERT_TRUE(eventually([&] {
    const auto states = published();
    if (states.empty()) return false;
    const auto& slots = states.back().at("slots");
    return std::any_of(slots.begin(), slots.end(), [](const json& s) { return s.at("status") == "done"; });
  }));
  // The cancel's answer is newer than every state the page saw before it. (A publication's revision is taken
  // before the state reaches the listeners, and the run publishes again once the cancel reaches it, so no exact
  // count of revisions in between holds on every machine.)
  const std::uint64_t last_before = published().back().at("revision").get<std::uint64_t>();
  const json cancel_answer = json::parse(cancel_model_compare(app));
  EXPECT_GT(cancel_answer.at("revision").get<std::uint64_t>(), last_before);
  // The answer already shows the cancel: no slot is left running. Whether the run itself has wound down by then is
  // the run thread's race with the answer; a run still shown as running is told as ended by a later publication.
  std::vector<std::string> answered;
  for (const auto& s : cancel_answer.at("slots")) {
    answered.push_back(s.at("model").get<std::string>() + ":" + s.at("status").get<std::string>());
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"model/quick:done", "model/stalled:cancelled"}));
  // The stalled request ends with the cancel, before the stand-in lets the stall go, and reads as cancelled.
  runner.join();
  // The newest state the page was sent (by revision: two publications may reach it in either order) shows the
  // run ended.
  const auto after = published();
  ASSERT_FALSE(after.empty());
  const auto newest = std::max_element(after.begin(), after.end(), [](const json& a, const json& b) {
    return a.at("revision").get<std::uint64_t>() < b.at("revision").get<std::uint64_t>();
  });
  EXPECT_FALSE(newest->at("running").get<bool>());

  // The stalled slot shows the error Cancelled and attempt 1 because its request had already
  // begun. A slot cancelled before any attempt shows "-" and 0 instead, as in the test without an
  // HTTP client.
  EXPECT_EQ(slots_of(answer), (std::vector<std::string>{"model/quick:done:text of model/quick:1",
                                                        "model/stalled:cancelled:Cancelled:1"}));
  // The stand-in sees the stalled request's connection gone once it lets the stall go.
  server.release();
  EXPECT_TRUE(server.wait_for_closed(1));
  // Cancelling does not take back an attempt that began: the stalled one keeps its row, only
  // without a cost.
  EXPECT_EQ(raw.rows("SELECT model,IFNULL(cost_usd,'-') FROM usage_attempts ORDER BY model"),
            (std::vector<std::string>{"model/quick|0.5", "model/stalled|-"}));
  expect_wound_down();
}

TEST_F(CompareRunTest, UsageThatCannotBeStoredCancelsTheRunAndIsStoredLater) {
  commit_clip();
  // From here on the database aborts each insert of a usage row of kind 'compare', while rows of
  // other kinds still pass. The trigger's message comes back as the detail of the failed run,
  // which shows that the refused write is what ended it.
  raw.exec(refuse_compare_inserts);
  const json failed = run();
  EXPECT_EQ(failed.at("code"), "StorageFailed");
  EXPECT_EQ(failed.at("detail"), "compare usage refused by the test");
  const auto state = ctx->comparison().compare_record();
  for (const auto& slot : state.slots) EXPECT_EQ(slot.status, "cancelled") << slot.model;
  // The first refused write cancels the run, so the other model begins its attempt only if it was quicker.
  const std::size_t queued = ctx->recordings().queued_usage_count();
  EXPECT_GE(queued, 1u);
  EXPECT_LE(queued, 2u);
  // The attempts exist only in the queue at this point; none of them reached the table.
  EXPECT_TRUE(usage_rows().empty());
  expect_wound_down();

  raw.exec("DROP TRIGGER refuse_compare");
  // With the trigger gone, draining must turn each queued attempt into exactly one row and leave
  // nothing behind to recover.
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_TRUE(ctx->recordings().usage_recovery_empty());
  EXPECT_EQ(usage_rows().size(), queued);

  const json next = run();
  ASSERT_FALSE(next.contains("code")) << next.dump();
  EXPECT_EQ(slots_of(next),
            (std::vector<std::string>{"model/a:done:text of model/a:1", "model/b:done:text of model/b:1"}));
  // The new run adds one row for each of its two models and leaves the recovered ones alone: with
  // 1 queued before, there are now 3.
  EXPECT_EQ(usage_rows().size(), queued + 2);
}

TEST_F(CompareRunTest, UsageResetDuringARunLeavesNoRowsAndNoEntries) {
  commit_clip();
  on_model = [](const std::string& model, int, StandInConnection& connection) -> std::optional<StandInResponse> {
    connection.stall();
    return text_answer("text of " + model, 0.25);
  };
  json answer;
  std::thread runner([&] { answer = run(); });
  // Both requests must be on the wire before the reset, so that it falls between the start of the
  // attempts and their results.
  ASSERT_TRUE(server.wait_for_requests(2));
  {
    // The inner scope gives the history lock back before the stalled answers are let go. Held any
    // longer, it could keep the run waiting while this thread waits for the run in `join`.
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::reset_usage_statistics(*h).has_value());
  }
  server.release();
  runner.join();
  // The reset is no failure for the run, which still finishes and answers.
  ASSERT_FALSE(answer.contains("code")) << answer.dump();
  // The results arrive after the reset with a cost of 0.25 each, and must not bring the deleted
  // attempts back, neither as rows nor as entries to recover.
  EXPECT_TRUE(usage_rows().empty());
  EXPECT_TRUE(ctx->recordings().usage_recovery_empty());
}

TEST_F(CompareRunTest, TwelveModelsAreInFlightAtOnce) {
  commit_clip();
  std::vector<std::string> models;
  for (int i = 1; i <= 12; ++i) models.push_back("model/" + std::to_string(i));
  set_models(models);
  // The handler runs for several connections at once, so `in_flight` and `most` are changed only
  // under this mutex.
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0;
  int most = 0;
  on_model = [&](const std::string& model, int, StandInConnection&) -> std::optional<StandInResponse> {
    std::unique_lock lock(m);
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // Each handler holds its answer until twelve requests have met. The wait looks at `most`,
    // which never falls, and not at `in_flight`: a handler that wakes after others have left would
    // see fewer than 12 there and wait on. If the requests were sent one after another, the hang
    // guard would end each wait and the check of `most` would fail.
    cv.wait_for(lock, platform::probes::hang_guard, [&] { return most == 12; });
    --in_flight;
    return text_answer("text of " + model);
  };
  const json answer = run();
  ASSERT_FALSE(answer.contains("code")) << answer.dump();
  EXPECT_EQ(most, 12);
  for (const auto& slot : answer.at("slots")) EXPECT_EQ(slot.at("status"), "done");
}

// Answers nested deeper than any real one fail their slots as malformed while the other models finish.
TEST_F(CompareRunTest, DeeplyNestedAnswersFailTheirSlotsAsMalformed) {
  commit_clip();
  std::vector<std::string> models{"model/ok"};
  std::vector<std::string> expected{"model/ok:done:fine:1"};
  // The depth travels in the model's name, and the handler reads it back from there: depth 500
  // would be "model/deep500". A run takes 12 models at most, so beside model/ok there is room for
  // 11 depths.
  for (const std::size_t depth : murmia::testing::deep_json_depths) {
    models.push_back("model/deep" + std::to_string(depth));
    expected.push_back(models.back() + ":error:ResponseMalformed:1");
  }
  set_models(models);
  on_model = [](const std::string& model, int, StandInConnection&) -> std::optional<StandInResponse> {
    if (model == "model/ok") return text_answer("fine");
    const std::size_t depth = std::stoul(model.substr(std::string("model/deep").size()));
    // The text itself is well formed and only the "usage" member is nested too deeply, yet the
    // whole answer must count as malformed. The expected attempt number of 1 also shows that it is
    // not asked for again.
    return json_answer(200, R"({"text":"deep","usage":)" + murmia::testing::nested_arrays(depth) + "}");
  };
  const json answer = run();
  ASSERT_FALSE(answer.contains("code")) << answer.dump();
  EXPECT_EQ(slots_of(answer), expected);
}

TEST_F(CompareRunTest, TheSecondRunCopiesTheFirstRunsUploadFile) {
  const auto clip = commit_clip();
  const json first = run();
  ASSERT_FALSE(first.contains("code")) << first.dump();
  const std::string first_copy = first.at("sttPath");
  // The clip commit's file is not needed any more: the next run copies the first run's file.
  const auto clip_bytes = read_file(clip);
  // Removing the clip's own file leaves the first run's copy as the only source of these bytes, so
  // a second run that succeeds must have read that copy.
  std::filesystem::remove(clip);
  const json second = run();
  ASSERT_FALSE(second.contains("code")) << second.dump();
  const std::string second_copy = second.at("sttPath");
  EXPECT_NE(first_copy, second_copy);
  EXPECT_EQ(read_file(second_copy), clip_bytes);
  // The first copy must survive the second run unchanged, since it is copied and not moved.
  EXPECT_EQ(read_file(first_copy), clip_bytes);
  // The clip's listening file and one copy per run.
  EXPECT_EQ(compare_files().size(), 3u);
  // Two runs with two models each, and no retries.
  EXPECT_EQ(server.requests().size(), 4u);
}

// Several cases break more than one rule at once, so the error that comes back shows which check
// runs first. The disclosure comes before the number of models, that number before the key, and
// the key before the clip. Each refusal must leave the files, the slots and the upload path as
// they were.
TEST_F(CompareRunTest, FailedChecksChangeNothingBeforeTheRun) {
  struct Case {
    const char* name;
    std::function<void(CompareRunTest&)> arrange;
    std::string code;
    std::string detail;
  };
  const auto no_key_no_clip = [](CompareRunTest& t) {
    ASSERT_TRUE(transcription::delete_provider_api_key(settings::TranscriptionProvider::openrouter));
    t.drop_upload_clip();
  };
  std::vector<std::string> thirteen;
  // One more than the twelve models a run accepts.
  for (int i = 0; i < 13; ++i) thirteen.push_back("m" + std::to_string(i));
  const Case cases[] = {
      {"DisclosureComesFirst",
       [](CompareRunTest& t) {
         t.change_settings([](settings::AppSettings& s) {
           s.first_run_complete = false;
           s.compare_models = {"only"};
         });
       },
       "DisclosureRequired", ""},
      {"OneModelAndBlanks",
       [](CompareRunTest& t) {
         // Blank entries are dropped before counting, so three entries leave one model, which is
         // below the minimum of two.
         t.set_models({"only", "  ", ""});
       },
       "RequestValidationFailed", "compare needs 2-12 models"},
      {"ThirteenBeforeTheKeyAndTheClip",
       [&](CompareRunTest& t) {
         no_key_no_clip(t);
         t.set_models(thirteen);
       },
       "RequestValidationFailed", "compare needs 2-12 models"},
      {"SameAfterTrimming",
       [](CompareRunTest& t) {
         // The second name is "a" between a no-break space and a tab. Both are trimmed, which
         // leaves two equal names.
         t.set_models({"a", "\u00a0a\t"});
       },
       "RequestValidationFailed", "compare models must be unique"},
      {"TheKeyBeforeTheClip",
       [&](CompareRunTest& t) {
         no_key_no_clip(t);
         // Names that differ only in case count as two models, so this list passes the checks on
         // models and the missing key is what gets reported.
         t.set_models({"a", "A"});
       },
       "InvalidApiKey", ""},
      {"NoClip", [](CompareRunTest& t) { t.drop_upload_clip(); }, "StorageFailed", "no compare clip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have removed the clip or the key or changed the settings, so all three
    // are put back before the next one is arranged.
    commit_clip();
    store_key();
    change_settings([](settings::AppSettings& s) { s = compare_settings(); });
    c.arrange(*this);
    const auto before = compare_files();
    const auto state_before = ctx->comparison().compare_record();
    // Cleared after the arranging, so that only the events of the run itself are compared below.
    events->clear();
    const json failed = run();
    EXPECT_EQ(failed.at("code"), c.code);
    EXPECT_EQ(failed.at("detail"), c.detail);
    const auto state_after = ctx->comparison().compare_record();
    EXPECT_EQ(state_after.stt_path, state_before.stt_path);
    EXPECT_TRUE(state_after.slots.empty());
    EXPECT_EQ(compare_files(), before);
    // Even a run that fails its checks publishes the state once and then the history event.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"compare://state", "history://changed"}));
    EXPECT_TRUE(server.requests().empty());
    expect_wound_down();
  }
}

// The command refuses while an exit runs; an exit that begins after the command's checks stops the run itself.
TEST_F(CompareRunTest, AnExitThatBeganStopsTheRunBeforeItCopiesTheClip) {
  commit_clip();
  const auto before = compare_files();
  ctx->exit().set_exit_in_progress(true);
  // Calls the run's task directly, since the command would refuse on the same flag before getting
  // this far.
  auto run = run_model_compare_task(app, platform::CancelSignal());
  // Lowered before the first ASSERT, which could otherwise leave the test with the exit still
  // marked as running.
  ctx->exit().set_exit_in_progress(false);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(compare_files(), before);
  EXPECT_TRUE(ctx->comparison().compare_record().slots.empty());
  // A stopped run must not leave a file marked as in use.
  EXPECT_TRUE(ctx->aux().audio_files_in_use().empty());
  EXPECT_TRUE(events->entries().empty());
}

TEST_F(CompareRunTest, WithoutAnHttpClientTheSlotsStayRunningUntilACancel) {
  commit_clip();
  ctx->http_client().fail_builds_for_test("client refused by the test");
  ctx->settings().lock()->retry.connect_timeout_ms = 4321;  // a new time-out makes the slot build a client
  const json failed = run();
  ctx->http_client().fail_builds_for_test(std::nullopt);
  EXPECT_EQ(failed.at("code"), "ConnectionFailed");
  const auto state = ctx->comparison().compare_record();
  ASSERT_EQ(state.slots.size(), 2u);
  // The run has ended with an error, but no attempt began and no outcome was written, so the slots
  // still read as running. The cancel below is what settles them.
  for (const auto& slot : state.slots) EXPECT_EQ(slot.status, "running");
  expect_wound_down();
  EXPECT_TRUE(server.requests().empty());

  const json cancelled = json::parse(cancel_model_compare(app));
  // No request was made, so the cancelled slots carry neither an error nor an attempt number.
  EXPECT_EQ(slots_of(cancelled), (std::vector<std::string>{"model/a:cancelled:-:0", "model/b:cancelled:-:0"}));
}

TEST_F(CompareRunTest, AdmissionLeavesRoomForOneRunsUsage) {
  struct Case {
    const char* name;
    std::size_t queued;
    bool admitted;
  };
  // The two cases sit on either side of the boundary: with 232 entries waiting a run is still
  // admitted, and one more refuses it.
  const Case cases[] = {{"232Queued", 232, true}, {"233Queued", 233, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Without this the second case would add its 233 entries to the 232 of the first.
      ctx->recordings().clear_queued_usage();
      for (std::size_t i = 0; i < c.queued; ++i) {
        session::UsageRecoveryEntry e;
        e.attempt.id = "queued-" + std::to_string(i);
        ctx->recordings().append_queued_usage(e);
      }
    }
    // No clip: an admitted run stops at its own check, a refused one never gets there.
    drop_upload_clip();
    events->clear();
    const auto answer = run_model_compare(app);
    ASSERT_FALSE(answer.has_value());
    // Both cases fail with the same kind, so only the detail and the events tell an admitted run
    // from a refused one.
    EXPECT_EQ(answer.error().kind(), ErrorKind::StorageFailed);
    if (c.admitted) {
      EXPECT_EQ(answer.error().detail(), "no compare clip");
      EXPECT_EQ(event_names(), (std::vector<std::string>{"compare://state", "history://changed"}));
    } else {
      EXPECT_EQ(answer.error().detail(), "usage journal recovery is pending");
      EXPECT_TRUE(event_names().empty());
    }
    // Neither path may add to the queue or take from it.
    EXPECT_EQ(ctx->recordings().queued_usage_count(), c.queued);
    expect_wound_down();
  }
  ctx->recordings().clear_queued_usage();
}

TEST_F(CompareRunTest, BusyRefusalsChangeNothing) {
  commit_clip();
  // The flags are set by hand to stand for a recording and then for another run, so no second
  // thread is needed.
  ctx->comparison().set_compare_recording(true);
  events->clear();
  auto refused = run_model_compare(app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::TranscriptionInProgress);
  EXPECT_TRUE(event_names().empty());
  ctx->comparison().set_compare_recording(false);
  ctx->comparison().set_compare_busy(true);
  refused = run_model_compare(app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::TranscriptionInProgress);
  // The busy flag belongs to the run that set it. If a refused run lowered it on its way out, the
  // next one could start beside the first.
  EXPECT_TRUE(ctx->comparison().compare_busy());
  ctx->comparison().set_compare_busy(false);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CompareRunTest, GetAndCancelAnswerFreshRevisions) {
  const auto first = json::parse(get_model_compare(app));
  const auto second = json::parse(get_model_compare(app));
  // Each answer takes a revision of its own, even when nothing in the state has changed, and a get
  // publishes nothing.
  EXPECT_EQ(second.at("revision").get<std::uint64_t>(), first.at("revision").get<std::uint64_t>() + 1);
  EXPECT_TRUE(events->entries().empty());
  const auto cancelled = json::parse(cancel_model_compare(app));
  const auto states = published();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].at("revision").get<std::uint64_t>(), second.at("revision").get<std::uint64_t>() + 1);
  // The cancel takes two revisions: one for the state it publishes and the next for its own
  // answer. If the two gets gave 1 and 2, the published state has 3 and the answer 4.
  EXPECT_EQ(cancelled.at("revision").get<std::uint64_t>(), states[0].at("revision").get<std::uint64_t>() + 1);
}

}  // namespace
}  // namespace murmia::compare
