// The comparison clip through the dispatcher, with the simulated microphone playing a real WAV file into a real
// audio folder: the start and its refusals, the stop and its commit, the watchdog, a capture that will not stop,
// and the stop's argument.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/capture/late_capture.h"
#include "app/compare/compare_clip.h"
#include "app/compare/compare_state.h"
#include "app/dictation/dictation_control.h"
#include "app/history/protected_names.h"
#include "audio/capture/audio_script.h"
#include "audio/wav_file.h"
#include "commands/commands_fixture.h"
#include "platform/testing/thread_probe.h"
#include "support/clock_scope.h"
#include "support/eventually.h"
#include "support/fault_fs_scope.h"
#include "support/log_capture.h"

namespace murmia::compare {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using murmia::testing::eventually;
using json = nlohmann::json;

// A second of a spoken-like tone, then half a second of silence.
void write_voice_wav(const fs::path& path) {
  // 72,000 samples at 48,000 Hz are 1.5 s; the loop fills the first 48,000 and leaves the rest at
  // zero.
  std::vector<float> samples(72000, 0.0f);
  for (std::size_t i = 0; i < 48000; ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(i * 2 * std::numbers::pi * 220 / 48000));
  ASSERT_TRUE(audio::write_wav_file(path, 48000, samples).has_value());
}

// Real-time pacing makes the length of a clip follow the wall clock, and looping keeps the 1.5 s
// file from running out under a longer recording.
sim::SimDevice wav_mic(const fs::path& wav) {
  auto d = murmia::testing::input_device("mic-1", "Test Microphone", 48000, 1, platform::SampleFormat::F32);
  d.stream.pacing = sim::Pacing::real_time;
  d.stream.source.kind = sim::AudioSource::Kind::wav;
  d.stream.source.wav = wav;
  d.stream.source.loop = true;
  return d;
}

// A missing file and an unreadable header both give 0, so comparing with a real rate fails for
// either.
std::uint32_t wav_rate(const fs::path& path) {
  auto file = platform::sys_fs().open(path, platform::OpenMode{});
  if (!file) return 0;
  auto reader = audio::read_wav_header(std::move(*file));
  return reader ? reader->wav_spec().sample_rate : 0;
}

// The tests send commands through the dispatcher and check four places: the answer, the published
// state events, the comparison record and the audio folder. Capture threads, joiners, late waiters
// and the watchdog work beside the test thread, so what they finish after an answer is polled with
// eventually(), while what an answer guarantees is checked at once.
class CompareClipTest : public commands::testing::CommandsTest {
 protected:
  CompareClipTest() {
    set_up();
    // Dictation code publishes the comparison state through this hook; the destructor takes it out
    // again.
    dictation::install_dictation_shell_hooks({.publish_compare_state = publish_compare_state});
  }
  ~CompareClipTest() override {
    // The order matters. Probes go first because they may refer to locals of a test body that has
    // ended, and the exit flag is cleared before the wait. The hooks go last, so that work still
    // draining can publish.
    set_commit_probe({});
    ctx->exit().set_exit_in_progress(false);
    EXPECT_TRUE(eventually([&] { return quiet(); }));
    // Whatever path a start took, refused, cancelled or panicked, it must have given its
    // reservation back.
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
    runtime.drain();
    dictation::install_dictation_shell_hooks({});
  }

  // The activity is read under the operation lock, so an operation that is halfway through its
  // changes is not mistaken for rest.
  bool quiet() {
    std::unique_lock operation(ctx->operation_lock());
    return !session::probe_session_activity(*ctx);
  }
  // Sends a command and blocks for its reply. No reply becomes status 0 with the body "no answer",
  // so the checks fail readably instead of reading an empty optional.
  platform::IpcAnswer answer(std::string command, std::string args = "{}", bool bytes = false) {
    auto pending = start(std::move(command), std::move(args), "main", bytes);
    return pending.wait().value_or(platform::IpcAnswer{0, "", "no answer"});
  }
  fs::path audio(const std::string& name) const { return dir.path() / "audio" / name; }
  // The audio folder must exist, since iterating over a missing one throws. Sorting makes the
  // lists comparable whatever the directory order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "audio")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<json> published() const {
    std::vector<json> out;
    for (const auto& e : events->named(compare_state_event)) out.push_back(json::parse(e.payload));
    return out;
  }
  std::vector<std::string> error_events() const {
    std::vector<std::string> out;
    for (const auto& e : events->named(compare_error_event)) out.push_back(e.payload);
    return out;
  }
  // The microphone runs in real time, so this has to be a real sleep: 300 ms are about 14,400
  // frames at 48,000 Hz, well above the 4,800 that a test asks of the listening copy.
  static void record_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  void set_nonce(std::uint64_t nonce) { ctx->comparison().set_compare_nonce(nonce); }
  // Starts a clip whose capture hangs in its stop until `latch` opens; the start's answer.
  std::optional<platform::IpcAnswer> start_hanging_clip(const std::shared_ptr<sim::Latch>& latch) {
    // Only the stop hangs: the stream starts as usual, so the clip is answered and records. The
    // test must open the latch for the capture thread to end.
    auto hanging = wav_mic(voice).stream;
    hanging.drop_latch = latch;
    sim::Audio::push_stream("mic-1", hanging);
    return start("start_model_compare").wait();
  }
  // A started clip whose number is answered.
  std::uint64_t start_clip() {
    auto started = answer("start_model_compare");
    EXPECT_EQ(started.status, 200) << started.body;
    // The answer's body is the number as plain text. 0 stands for a failed start, as the first
    // clip gets 1.
    return started.status == 200 ? std::stoull(started.body) : 0;
  }

  // Members are built in the order declared, and these depend on it: the folder, then the file
  // written into it, then the microphone that plays the file. All three exist before the
  // constructor body calls set_up().
  murmia::testing::TempDir wav_dir{"murmia-compare-wav"};
  fs::path voice = [this] {
    auto p = wav_dir.path() / "voice.wav";
    write_voice_wav(p);
    return p;
  }();
  murmia::testing::AudioScope mic{murmia::testing::single_input(wav_mic(voice))};
  murmia::testing::LogCapture logs;
};

TEST_F(CompareClipTest, StartThenStopWritesTheListeningAndUploadCopies) {
  {
    // Leftovers of an earlier comparison, so that the empty slots and the null path checked below
    // prove that the start cleared them.
    auto state = ctx->comparison().compare_record();
    state.slots.push_back(session::CompareSlot{.slot_id = "old", .model = "m", .status = "done"});
    state.listen_path = "old.wav";
    ctx->comparison().set_compare_record(std::move(state));
  }
  auto started = answer("start_model_compare");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "1");
  ASSERT_EQ(published().size(), 1u);
  const json first = published()[0];
  EXPECT_TRUE(first["recording"].get<bool>());
  EXPECT_EQ(first["nonce"], 1);
  EXPECT_TRUE(first["slots"].empty());
  EXPECT_TRUE(first["listenPath"].is_null());
  // A clip that records refuses another start.
  EXPECT_EQ(answer("start_model_compare").body, R"({"code":"TranscriptionInProgress"})");
  record_a_little();

  auto stopped = answer("stop_model_compare", R"({"nonce":1})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const json state = json::parse(stopped.body);
  EXPECT_FALSE(state["recording"].get<bool>());
  EXPECT_EQ(state["listenPath"], audio("model-compare.1.listen.wav").string());
  EXPECT_EQ(state["sttPath"], audio("model-compare.1.stt.wav").string());
  EXPECT_TRUE(stopped.body.starts_with(R"({"revision":)")) << stopped.body;
  // The raw clip and the listening copy keep the device's rate of 48,000 Hz; only the upload copy
  // is brought to 16,000.
  EXPECT_EQ(wav_rate(audio("model-compare.1.raw.wav")), 48000u);
  EXPECT_EQ(wav_rate(audio("model-compare.1.listen.wav")), 48000u);
  EXPECT_EQ(wav_rate(audio("model-compare.1.stt.wav")), 16000u);
  // The exact list also shows that no temporary file stayed behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"model-compare.1.listen.wav", "model-compare.1.raw.wav",
                                               "model-compare.1.stt.wav"}));
  auto listen = audio::read_capture_wav(audio("model-compare.1.listen.wav"));
  ASSERT_TRUE(listen.has_value());
  EXPECT_GT(listen->samples.size(), 4800u);  // at least a tenth of a second reached the copy

  // The event after the commit carries the next revision, and the revisions only rise.
  auto states = published();
  ASSERT_GE(states.size(), 2u);
  // The answer is made before the last event: if it carries revision n, the event carries n + 1,
  // so a page that keeps the highest revision ends on the event.
  EXPECT_EQ(states.back()["revision"], state["revision"].get<std::uint64_t>() + 1);
  EXPECT_EQ(states.back()["sttPath"], state["sttPath"]);
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i]["revision"], states[i - 1]["revision"]);
  EXPECT_TRUE(ctx->aux().audio_files_in_use().empty());

  // A second stop, and one with an older number, only answer the state; no error.
  auto again = answer("stop_model_compare", R"({"nonce":1})");
  ASSERT_EQ(again.status, 200) << again.body;
  // Merely answering the state takes a new revision too, hence greater than the last event and not
  // equal to it.
  EXPECT_GT(json::parse(again.body)["revision"], states.back()["revision"]);
  EXPECT_EQ(json::parse(again.body)["sttPath"], state["sttPath"]);
  EXPECT_EQ(answer("stop_model_compare", R"({"nonce":0})").status, 200);

  // The next clip takes the next number and keeps the earlier files.
  EXPECT_EQ(start_clip(), 2u);
  // Without a number the stop applies to the clip that is recording now.
  EXPECT_TRUE(json::parse(answer("stop_model_compare").body)["sttPath"].is_string());
  EXPECT_TRUE(fs::exists(audio("model-compare.1.stt.wav")));
  EXPECT_TRUE(fs::exists(audio("model-compare.2.stt.wav")));
}

TEST_F(CompareClipTest, StopWhileTheCaptureStartsMakesTheStartGiveUp) {
  auto latch = std::make_shared<sim::Latch>();
  auto slow = wav_mic(voice).stream;
  // The latch holds the stream's start back, which keeps the start command pending while the stop
  // comes in.
  slow.start_latch = latch;
  sim::Audio::push_stream("mic-1", slow);
  auto pending = start("start_model_compare");
  // Waiting for the open makes sure the start is already under way; a stop sent too early would
  // find no clip to stop.
  ASSERT_TRUE(eventually([&] { return sim::Audio::opens("mic-1") == 1; }));
  auto stopped = answer("stop_model_compare", R"({"nonce":1})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // The stop does not wait for the start: the state stops recording while the start is still held
  // at its latch.
  EXPECT_FALSE(json::parse(stopped.body)["recording"].get<bool>());
  // Opened only after the stop was answered, so the start resumes into a clip already given up and
  // must answer Cancelled.
  latch->open();
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":"Cancelled"})");
  // The start had opened a stream and perhaps files by then; both have to go although no stop ever
  // joined this capture.
  EXPECT_TRUE(sim::Audio::wait_no_live_streams());
  EXPECT_TRUE(eventually([&] { return files().empty(); }));
  EXPECT_FALSE(ctx->comparison().compare_record().recording);
}

// A start body that panics, before or after its capture reached the slot, leaves no reservation, no recording
// flag and no files behind: the next clip starts.
TEST_F(CompareClipTest, AStartThatPanicsSettlesItsReservationAndItsClip) {
  struct Case {
    const char* name;
    capture::StartStep step;
  };
  const std::vector<Case> cases{{"before the hand-over", capture::StartStep::opened},
                                {"after the hand-over", capture::StartStep::settled}};
  // The number expected next. A start that panics uses its number up: the first case fails as clip
  // 1 and records clip 2, the second fails as 3 and records 4.
  std::uint64_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_start_probe([step = c.step](capture::StartStep at) {
      if (at == step) platform::panic("start probe");
    });
    auto failed = answer("start_model_compare");
    // Taken out at once, or the good start further down would panic as well.
    set_start_probe({});
    EXPECT_EQ(failed.status, 400);
    EXPECT_NE(failed.body.find("AudioCaptureFailed"), std::string::npos) << failed.body;
    EXPECT_NE(failed.body.find("start probe"), std::string::npos) << failed.body;
    // The reservation is back by the time the answer arrives; the flag, the slot and the files may
    // be settled a little later and are polled.
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
    EXPECT_TRUE(eventually(
        [&] { return !ctx->comparison().compare_record().recording && !ctx->comparison().compare_capture().held(); }));
    EXPECT_TRUE(sim::Audio::wait_no_live_streams());
    // Only the failed clip's names are looked for, because the files of the good clip before it
    // stay in the folder.
    const std::string prefix = "model-compare." + std::to_string(next) + ".";
    EXPECT_TRUE(eventually([&] {
      const auto names = files();
      return std::none_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
    }));
    ++next;
    EXPECT_EQ(start_clip(), next);
    record_a_little();
    auto stopped = answer("stop_model_compare");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    ++next;
  }
}

TEST_F(CompareClipTest, StartTakesTheInputMeterAway) {
  ASSERT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "true");
  ASSERT_EQ(start_clip(), 1u);
  // The microphone changes hands within the start: once the clip is answered, the meter neither
  // holds a capture nor is in the middle of a change.
  EXPECT_FALSE(ctx->aux().meter_capture().held());
  EXPECT_FALSE(ctx->aux().meter_transition());
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "false");  // the clip records
  record_a_little();
  ASSERT_EQ(answer("stop_model_compare").status, 200);
  // The stop frees the microphone, so the same owner can start the meter again.
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "true");
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page"})").body, "null");
}

TEST_F(CompareClipTest, RefusedStartsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The cases share one context, so each puts back what it arranged; otherwise the next refusal
    // could come from the wrong cause.
    std::function<void()> undo;
    std::string reply;
  };
  const std::string busy = R"({"code":"TranscriptionInProgress"})";
  const std::vector<Case> cases = {
      {"another activity holds audio names", [&] { ctx->aux().reserve_audio_files({"x.wav"}); },
       [&] { ctx->aux().clear_audio_files_in_use(); }, busy},
      {"a dictation runs", [&] { *ctx->session().lock() = session::state::Recording{}; },
       [&] { *ctx->session().lock() = session::state::Idle{}; }, busy},
      {"a filter sample is held",
       [&] { ctx->aux().filter_sample_capture().put(std::make_shared<capture::CaptureHandle>()); },
       [&] { ctx->aux().filter_sample_capture().take(); }, busy},
      {"a comparison capture is held",
       [&] { ctx->comparison().compare_capture().put(std::make_shared<capture::CaptureHandle>()); },
       [&] { ctx->comparison().compare_capture().take(); }, busy},
      {"the comparison is busy", [&] { ctx->comparison().set_compare_busy(true); },
       [&] { ctx->comparison().set_compare_busy(false); }, busy},
      {"the clip numbers are used up", [&] { set_nonce(max_compare_nonce); }, [&] { set_nonce(0); },
       R"({"code":"StorageFailed","detail":"compare recording generation is exhausted"})"},
  };
  {
    // A state with content, so that a start which cleared the old comparison before refusing would
    // be noticed.
    auto state = ctx->comparison().compare_record();
    state.listen_path = "keep.wav";
    state.slots.push_back(session::CompareSlot{.slot_id = "s", .model = "m", .status = "done"});
    ctx->comparison().set_compare_record(std::move(state));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The serialized state includes the revision, so a refusal may not even count that up.
    const std::string before = serialize_compare_state(ctx->comparison().compare_record());
    EXPECT_EQ(answer("start_model_compare").body, c.reply);
    EXPECT_EQ(serialize_compare_state(ctx->comparison().compare_record()), before);
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
    c.undo();
  }
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(files().empty());
  // The refusals come before any audio work: the device was not opened once.
  EXPECT_EQ(sim::Audio::opens("mic-1"), 0u);

  // The last number there is can still be handed out, once.
  set_nonce(max_compare_nonce - 1);
  // From one below the limit the start hands out the limit itself, 9007199254740991 or 2^53 - 1.
  // The next start has no number left and is refused.
  EXPECT_EQ(start_clip(), max_compare_nonce);
  auto stopped = answer("stop_model_compare", R"({"nonce":9007199254740991})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(fs::exists(audio("model-compare.9007199254740991.stt.wav")));
  EXPECT_EQ(answer("start_model_compare").body,
            R"({"code":"StorageFailed","detail":"compare recording generation is exhausted"})");
}

TEST_F(CompareClipTest, FailedCommitsLeaveNoneOfTheClipsFiles) {
  struct Case {
    const char* name;
    std::function<void(std::uint64_t nonce)> arrange;  // before the stop
    std::string reply;
    std::vector<std::string> left;
  };
  // Held outside the table because a case creates the faults in its arrange step, and the loop
  // ends them after the stop, before the folder is checked.
  std::optional<murmia::testing::FaultFsScope> faults;
  // The expected leftover is named with the number 1, and each pass uses the next number, so the
  // case with the leftover copy has to stay first.
  const std::vector<Case> cases = {
      {"a leftover listening copy",
       [&](std::uint64_t n) { std::ofstream(audio(compare_listen_name(n))) << "earlier"; },
       R"({"code":"StorageFailed","detail":"compare output already exists"})",
       {"model-compare.1.listen.wav"}},
      {"the upload copy cannot be written",
       [&](std::uint64_t) {
         faults.emplace();
         (*faults)->add_rule(
             {.op = platform::FsOp::open, .path_glob = "*.stt.wav.tmp", .nth = 0, .errno_value = ENOSPC});
       },
       R"x({"code":"StorageFailed","detail":"No space left on device (os error 28)"})x",
       {}},
      {"the exit begins while the clip is filtered",
       [&](std::uint64_t) {
         // The exit begins when the stop is already at work, so a check at its entry would not be
         // enough: the commit has to look again after filtering and give up.
         set_commit_probe([&](CommitStep step, std::uint64_t) {
           if (step == CommitStep::filtered) ctx->exit().set_exit_in_progress(true);
         });
       },
       R"({"code":"Cancelled"})",
       {}},
  };
  std::uint64_t nonce = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also shows that a failed commit does not block the next clip.
    ASSERT_EQ(start_clip(), ++nonce);
    record_a_little();
    c.arrange(nonce);
    auto stopped = answer("stop_model_compare");
    EXPECT_EQ(stopped.body, c.reply);
    faults.reset();
    set_commit_probe({});
    ctx->exit().set_exit_in_progress(false);
    // The raw clip goes once the capture was joined; the leftover of an earlier clip stays as it was.
    EXPECT_TRUE(eventually([&] { return files() == c.left; })) << fmt::format("{}", fmt::join(files(), ", "));
    const auto state = ctx->comparison().compare_record();
    EXPECT_FALSE(state.recording);
    // Neither path may be set: a failed commit must not offer half of a pair.
    EXPECT_FALSE(state.listen_path || state.stt_path);
    EXPECT_FALSE(published().back()["recording"].get<bool>());
    // The names reserved for the commit are given back on failure too; left in place they would
    // refuse later starts and clears.
    EXPECT_TRUE(ctx->aux().audio_files_in_use().empty());
    if (!c.left.empty()) {
      {
        // Closed before the removal: Windows removes no file that is open without sharing its deletion.
        std::ifstream in(audio(c.left[0]));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
      }
      // The next cases expect an empty folder.
      fs::remove(audio(c.left[0]));
    }
  }
}

TEST_F(CompareClipTest, TwoStopsAtOnceCommitOnceAndTheRemoversSeeTheFourNames) {
  ASSERT_EQ(start_clip(), 1u);
  record_a_little();
  // The two atomics form a handshake: the probe sets reached once the winner is stalled inside its
  // commit, and the winner goes on when the test clears hold.
  std::atomic<bool> hold{true};
  std::atomic<int> reached{0};
  std::vector<std::string> in_use;
  history::ProtectedNames protected_names;
  set_commit_probe([&](CommitStep step, std::uint64_t) {
    // The other steps pass straight through; only the step after the names were reserved stalls.
    if (step != CommitStep::reserved) return;
    {
      const auto held = ctx->aux().audio_files_in_use();
      in_use.assign(held.begin(), held.end());
    }
    protected_names = app_history::collect_protected_audio_names(*ctx);
    // Stored last, after both lists are filled, so that the main thread can read them once it has
    // seen the 1.
    reached.store(1);
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto winner = start("stop_model_compare", R"({"nonce":1})");
  ASSERT_TRUE(eventually([&] { return reached.load() == 1; }));
  // The second stop finds the slot empty: it answers the state, which still records until the winner ends.
  auto loser = answer("stop_model_compare", R"({"nonce":1})");
  ASSERT_EQ(loser.status, 200) << loser.body;
  EXPECT_TRUE(json::parse(loser.body)["recording"].get<bool>());
  // The stalled commit has its names reserved, so a clear is refused and cannot delete the files
  // while they are being written.
  EXPECT_EQ(answer("clear_model_compare").body, R"({"code":"TranscriptionInProgress"})");
  hold.store(false);
  auto won = winner.wait();
  ASSERT_TRUE(won);
  ASSERT_EQ(won->status, 200) << won->body;
  // The winner answers later and therefore with the higher revision, so its state replaces the
  // loser's, which still said recording.
  EXPECT_GT(json::parse(won->body)["revision"], json::parse(loser.body)["revision"]);

  const std::vector<std::string> four = {"model-compare.1.listen.wav", "model-compare.1.listen.wav.tmp",
                                         "model-compare.1.stt.wav", "model-compare.1.stt.wav.tmp"};
  std::sort(in_use.begin(), in_use.end());
  EXPECT_EQ(in_use, four);  // bare names, each beginning with the clear's prefix
  // The history side must see the temporary names as well, or a clean-up running now could take a
  // half-written copy.
  for (const auto& name : four) EXPECT_TRUE(protected_names.contains(name)) << name;
  EXPECT_TRUE(ctx->aux().audio_files_in_use().empty());
}

TEST_F(CompareClipTest, WatchdogCommitsACaptureThatEndedByItself) {
  struct Case {
    const char* name;
    sim::StreamScript stream;
    std::string error;
  };
  auto failing = wav_mic(voice).stream;
  // Frame 4,800 is a tenth of a second into the clip at 48,000 Hz, so the stream fails after some
  // audio was written and with no stop involved.
  failing.faults.push_back({.kind = sim::StreamFault::Kind::error, .at_frame = 4800, .message = "device gone"});
  auto endless = wav_mic(voice).stream;
  endless.pacing = sim::Pacing::accelerated;  // reaches the capture's frame limit in a few seconds
  const std::vector<Case> cases = {
      {"the stream fails", failing, "\"AudioCaptureFailed\""},
      {"the capture reaches its size limit", endless, "\"RecordingTruncated\""},
  };
  std::uint64_t nonce = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Audio::push_stream("mic-1", c.stream);
    // The second case also proves that a clip ended by the watchdog leaves the way free for the
    // next one.
    ASSERT_EQ(start_clip(), ++nonce);
    const std::size_t errors = error_events().size();
    // The size limit takes the longest: 781 s of audio, delivered in bursts.
    for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
         error_events().size() == errors && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One capture that ended by itself gives one error event, not a repeated one.
    ASSERT_EQ(error_events().size(), errors + 1);
    // The payload is a JSON string, so the quotes belong to it.
    EXPECT_EQ(error_events().back(), c.error);
    EXPECT_FALSE(ctx->comparison().compare_record().recording);
    EXPECT_FALSE(published().back()["recording"].get<bool>());
    EXPECT_FALSE(ctx->comparison().compare_capture().held());
    // Both endings count as failures of the clip, so none of its files stay.
    EXPECT_TRUE(eventually([&] { return files().empty(); }));
    // The watchdog has ended: a stop now only answers the state.
    EXPECT_EQ(answer("stop_model_compare").status, 200);
  }
}

TEST_F(CompareClipTest, WatchdogOfAnOlderClipEndsAndACaptureWithoutThreadIsReported) {
  {
    // A record that says clip 3 is recording, with no command behind it, so the watchdog can be
    // called directly with a number of the test's choice.
    auto state = ctx->comparison().compare_record();
    state.nonce = 3;
    state.recording = true;
    ctx->comparison().set_compare_record(std::move(state));
  }
  // A handle without a thread: the slot counts as held, but there is nothing to join.
  ctx->comparison().compare_capture().put(std::make_shared<capture::CaptureHandle>());
  // A newer clip began: the old watchdog leaves the held capture alone.
  runtime.spawn([this] { run_compare_capture_watchdog(app, 2); }).join();
  // The watchdog for clip 2 sees number 3 in the record and returns without touching the slot.
  // Joining its thread first means that this check does not race with it.
  EXPECT_TRUE(ctx->comparison().compare_capture().held());
  EXPECT_TRUE(error_events().empty());

  // With the matching number the watchdog takes the capture, finds no thread and reports it as a
  // failed capture; the recording flag must fall as well, or no further clip could start.
  runtime.spawn([this] { run_compare_capture_watchdog(app, 3); }).join();
  EXPECT_EQ(error_events(), std::vector<std::string>{"\"AudioCaptureFailed\""});
  EXPECT_FALSE(ctx->comparison().compare_capture().held());
  EXPECT_FALSE(ctx->comparison().compare_record().recording);
  EXPECT_FALSE(published().back()["recording"].get<bool>());
}

TEST_F(CompareClipTest, StuckCaptureIsLeftToTheLateWaiter) {
  // The stop limit of 8 s is measured on this clock, so it passes only when the test advances it.
  murmia::testing::ClockScope<> clock;
  auto latch = std::make_shared<sim::Latch>();
  auto reply = start_hanging_clip(latch);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body, "1");

  auto stop = start("stop_model_compare", R"({"nonce":1})");
  // Small steps with a short real pause let the stopping side read the clock and set its deadline
  // between them; one big jump could come before that. Reaching 8.000 s takes at least 80 steps of
  // 100 ms. The real-time bound ends the loop if the stop never answers.
  for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
       !stop.ready() && std::chrono::steady_clock::now() < give_up;) {
    clock->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto stopped = stop.wait();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body,
            R"({"code":"AudioCaptureFailed","detail":"capture thread did not stop in time (8.000s); it remains )"
            R"(detached until native capture exits"})");
  // A stop that timed out does not end the clip: the capture still has the microphone, so the
  // state goes on recording and a new start is refused.
  EXPECT_TRUE(ctx->comparison().compare_record().recording);
  EXPECT_TRUE(published().back()["recording"].get<bool>());
  EXPECT_EQ(answer("start_model_compare").body, R"({"code":"TranscriptionInProgress"})");

  // The last event already exists, so the count is what tells the late waiter's event from the
  // earlier ones.
  const std::size_t before = published().size();
  latch->open();
  // The clock keeps moving here because threads that sleep on it would otherwise never wake.
  EXPECT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(100));
    return !ctx->comparison().compare_record().recording && published().size() > before;
  }));
  EXPECT_FALSE(published().back()["recording"].get<bool>());
  EXPECT_TRUE(eventually([&] { return files().empty(); }));
  // A clip that arrives after its stop failed is thrown away, not committed.
  EXPECT_FALSE(ctx->comparison().compare_record().stt_path);
}

TEST_F(CompareClipTest, StuckCaptureWhoseWaiterCannotStartIsSettledWhenItEnds) {
  murmia::testing::ClockScope<> clock;
  auto latch = std::make_shared<sim::Latch>();
  auto reply = start_hanging_clip(latch);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body, "1");

  // Set when the stop has taken the capture out of its slot; from there on the order of the thread
  // starts is known.
  std::atomic<bool> taken{false};
  set_commit_probe([&](CommitStep step, std::uint64_t) {
    if (step == CommitStep::taken) taken.store(true);
  });
  auto stop = start("stop_model_compare", R"({"nonce":1})");
  ASSERT_TRUE(eventually([&] { return taken.load(); }));
  // The joiner starts right after the capture is taken; the next thread asked for is the late waiter.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // This failure hits the next spawn on whichever thread asks, so it must not be armed before the
  // joiner has started.
  platform::probes::fail_next_spawn(EAGAIN);
  for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
       !stop.ready() && std::chrono::steady_clock::now() < give_up;) {
    clock->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto stopped = stop.wait();
  ASSERT_TRUE(stopped);
  // The same answer as with a working waiter: the missing thread does not show to the caller.
  EXPECT_EQ(stopped->body,
            R"({"code":"AudioCaptureFailed","detail":"capture thread did not stop in time (8.000s); it remains )"
            R"(detached until native capture exits"})");
  // The capture still holds the microphone, so the clip is not settled yet.
  EXPECT_TRUE(ctx->comparison().compare_record().recording);
  EXPECT_TRUE(fs::exists(audio("model-compare.1.raw.wav.tmp")));  // the capture still writes

  // When the capture finally ends, its joiner settles the clip in the waiter's place and removes its files.
  latch->open();
  // Both conditions are asked together, as the files and the flag may settle in either order.
  EXPECT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(100));
    return files().empty() && !ctx->comparison().compare_record().recording;
  }));
  // The event is waited for separately, since the record can change before its publication
  // arrives.
  EXPECT_TRUE(eventually([&] { return !published().back()["recording"].get<bool>(); }));
}

TEST_F(CompareClipTest, JoinerThatCannotStartCountsAsAWorkerGone) {
  // The capture hangs in its stop, so it is still running when the stop looks for a joiner; a capture that had
  // already ended would be joined in place and need none.
  auto latch = std::make_shared<sim::Latch>();
  auto reply = start_hanging_clip(latch);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body, "1");
  record_a_little();
  // Only the stopping thread's next spawn fails: that is the joiner, whatever else starts meanwhile.
  set_commit_probe([](CommitStep step, std::uint64_t) {
    // The probe runs on the stopping thread itself, which is why arming the failure for this
    // thread hits the joiner.
    if (step == CommitStep::taken) platform::probes::fail_next_spawn_on_this_thread(EAGAIN);
  });
  EXPECT_EQ(answer("stop_model_compare").body,
            R"({"code":"AudioCaptureFailed","detail":"capture result worker disconnected"})");
  // Unlike a stop that times out, this one ends the clip in the state at once, although the
  // capture thread still hangs at its latch.
  EXPECT_FALSE(ctx->comparison().compare_record().recording);
  EXPECT_FALSE(published().back()["recording"].get<bool>());
  // Once the capture really ends, its files are removed.
  latch->open();
  // With no joiner to report back, the capture's own end has to lead to the removal of the files.
  EXPECT_TRUE(eventually([&] { return files().empty(); }));
}

TEST_F(CompareClipTest, LateWaiterSettlesAClipWhoseJoinerSentNothing) {
  {
    // The waiter is called directly here, so the record and the raw file of clip 4 are set up by
    // hand.
    auto state = ctx->comparison().compare_record();
    state.nonce = 4;
    state.recording = true;
    ctx->comparison().set_compare_record(std::move(state));
  }
  const fs::path raw = audio("model-compare.4.raw.wav");
  std::ofstream(raw) << "raw";
  auto guard = std::make_shared<capture::CaptureDiscardGuard>(raw);
  // A discard needs both a finished capture and a request. Only the first is set here, so the
  // request is left to the waiter.
  guard->capture_finished.store(true);
  // Together the two flags describe an exit that has begun and now waits for the clean-up of this
  // clip.
  ctx->exit().set_exit_in_progress(true);
  ctx->exit().set_exit_cleanup_requested(true);
  // Dropping the sender unused, as the next line does, ends the receiver's wait without a value,
  // like a joiner that died.
  auto [sender, receiver] = platform::oneshot<capture::CaptureJoin>();
  { auto gone = std::move(sender); }
  // Runs on the test thread and returns when the clip is settled, so the checks below need no
  // polling.
  capture::wait_compare_capture_end(std::move(receiver), capture::CompareCaptureEnd{app, guard, ctx, 4});
  EXPECT_FALSE(ctx->comparison().compare_record().recording);
  ASSERT_FALSE(published().empty());
  EXPECT_FALSE(published().back()["recording"].get<bool>());
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_TRUE(ctx->exit().exit_dispatched());  // the exit that waited for the clean-up went on
  // The destructor resets only the exit-in-progress flag, so this one is put back here.
  ctx->exit().set_exit_cleanup_requested(false);
}

TEST_F(CompareClipTest, StopArgumentIsAnOptionalUnsignedNumber) {
  const std::string prefix = "invalid args `nonce` for command `stop_model_compare`: ";
  struct Case {
    const char* args;
    bool bytes;
    std::string reason;
  };
  // The number is checked by its JSON type, with no conversion: the string "1" is refused although
  // it holds digits, and a fraction is not rounded.
  const std::vector<Case> refused = {
      {R"({"nonce":-1})", false, "invalid value: integer `-1`, expected u64"},
      {R"({"nonce":1.5})", false, "invalid type: floating point `1.5`, expected u64"},
      {R"({"nonce":true})", false, "invalid type: boolean `true`, expected u64"},
      {R"({"nonce":"1"})", false, "invalid type: string \"1\", expected u64"},
      {R"({"nonce":[1]})", false, "invalid type: sequence, expected u64"},
      {R"({"nonce":{}})", false, "invalid type: map, expected u64"},
      {"\x01\x02", true,
       "command stop_model_compare expected a value for key nonce but the IPC call used a bytes payload"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    auto reply = answer("stop_model_compare", c.args, c.bytes);
    EXPECT_EQ(reply.status, 400);
    // The reply is itself a JSON string; dump() adds the outer quotes and escapes the inner ones,
    // as around the "1" of the string case.
    EXPECT_EQ(reply.body, json(prefix + c.reason).dump());
  }
  // A refused argument does not reach the command, so nothing was published so far.
  EXPECT_TRUE(published().empty());
  // A missing key, a null value, null arguments and an unknown key all mean a stop without a
  // number.
  for (const char* args : {"{}", R"({"nonce":null})", "null", R"({"other":1})"}) {
    SCOPED_TRACE(args);
    auto reply = answer("stop_model_compare", args);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(json::parse(reply.body)["recording"].get<bool>());
  }
  // One event for each of the four accepted calls: a stop with nothing to stop still publishes the
  // state.
  EXPECT_EQ(published().size(), 4u);
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace murmia::compare
