/*
 * Exercises the two users of the microphone beside dictation, the filter sample and the input
 * meter, against a simulated audio device, and then the level maths and JSON of the sample's
 * preview. A test either sends a command and waits for its reply, or calls the aux_captures
 * functions directly so that it can pass a probe that interferes at a chosen step. Latches hold a
 * device or a file open part-way, and a manual clock makes time-outs pass without real waiting, so
 * a test must see the code arrive at the hold before it interferes. The shared fixture checks
 * after each of its tests that no capture, reservation or recording state is left. The level and
 * JSON tests at the end call plain functions and need no fixture.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/aux_captures/filter_sample.h"
#include "app/aux_captures/input_meter.h"
#include "app/shutdown/shutdown.h"
#include "audio/capture/audio_script.h"
#include "audio/wav_file.h"
#include "commands/commands_fixture.h"
#include "dsp/filter_preview_dsp.h"
#include "platform/panic.h"
#include "support/clock_scope.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace murmia::commands::testing {
namespace {

using murmia::testing::eventually;
namespace sim = platform::sim;

// Pacing is real time, so a test that needs recorded audio has to let real time pass. Tests copy
// this device and add a latch, a fault or another pacing to the copy's stream.
sim::SimDevice mic(std::string id = "mic-1") {
  auto d = murmia::testing::input_device(id, "Test Microphone", 48000, 1, platform::SampleFormat::F32);
  d.stream.pacing = sim::Pacing::real_time;
  d.stream.source.kind = sim::AudioSource::Kind::tone;
  d.stream.source.amplitude = 0.3;
  return d;
}

// The members audio and logs are built before the constructor body calls set_up and destroyed
// after the destructor body, so the simulated microphone and the log record cover both the set-up
// and the closing checks.
class CaptureOwnersTest : public CommandsTest {
 protected:
  CaptureOwnersTest() { set_up(); }
  // These checks run after every test of the fixture, also after one that stopped at a failed
  // ASSERT. Waiting for quiet comes first because captures may wind down on other threads after
  // the last reply; only then is the reservation count final.
  ~CaptureOwnersTest() override {
    // Every path leaves the microphone free and no reservation behind.
    EXPECT_TRUE(eventually([&] { return quiet(); }));
    EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
    EXPECT_FALSE(logs.contains("pending native capture start reservation underflow"));
    runtime.drain();
  }

  // Holds the operation lock across both questions, so that no operation taking the same lock can
  // change the answer between them. The caller must not hold that lock already.
  bool quiet() {
    std::unique_lock operation(ctx->operation_lock());
    return !session::probe_session_activity(*ctx) && !ctx->aux().meter_capture().held();
  }
  // Not the opposite of quiet(): it leaves out the meter's capture, so a test can ask whether the
  // sample alone keeps the session occupied.
  bool busy() {
    std::unique_lock operation(ctx->operation_lock());
    return session::probe_session_activity(*ctx);
  }
  // Blocks until the reply is there. A missing reply becomes status 0 with an empty body, so the
  // caller's comparison fails instead of an empty optional being read. Under the manual clock it
  // suits only commands that answer without time being advanced.
  platform::IpcAnswer answer(std::string command, std::string args = "{}") {
    auto pending = start(std::move(command), std::move(args));
    return pending.wait().value_or(platform::IpcAnswer{0, "", "no answer"});
  }
  // Payloads come back as JSON text in the order sent, over the whole test so far: a sample that
  // started and stopped reads "true", "false".
  std::vector<std::string> sample_events() {
    std::vector<std::string> out;
    for (const auto& e : events->named("filter://sample")) out.push_back(e.payload);
    return out;
  }
  // The payload is a JSON string, so an expected value includes its quotation marks, as in
  // "\"AudioCaptureFailed\"".
  std::vector<std::string> error_events() {
    std::vector<std::string> out;
    for (const auto& e : events->named("filter://error")) out.push_back(e.payload);
    return out;
  }
  // Sleeps on the real clock: at real-time pacing and 48000 samples a second, 300 ms lets about
  // 14400 samples arrive.
  static void record_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  murmia::testing::AudioScope audio{murmia::testing::single_input(mic())};
  murmia::testing::LogCapture logs;
};

TEST_F(CaptureOwnersTest, SampleStartStopAndPreviewDspReplaceFiles) {
  ASSERT_EQ(answer("preview_dsp").body, "null");  // no sample yet
  auto started = answer("start_filter_sample");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "null");
  EXPECT_EQ(sample_events(), std::vector<std::string>{"true"});
  EXPECT_TRUE(busy());  // a dictation start would be refused now
  // A second start while one records is refused with an error and sends no event, which is why the
  // event list further down still holds just one "true".
  EXPECT_EQ(answer("start_filter_sample").body, R"({"code":"TranscriptionInProgress"})");
  record_a_little();

  auto stopped = answer("stop_filter_sample");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  auto first = nlohmann::json::parse(stopped.body);
  std::vector<std::string> keys;
  // The parsed object lists its keys alphabetically, whatever order the text had. The check on the
  // start of the raw body is therefore what shows that originalPath is written first.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clipCount", "nonce", "originalPath", "peak", "processedPath", "rms"}));
  EXPECT_TRUE(stopped.body.starts_with(R"({"originalPath":)")) << stopped.body;
  // The earlier preview_dsp that found no sample answered null and used up no number, so the first
  // real preview is number 1.
  EXPECT_EQ(first["nonce"], 1);
  const std::filesystem::path original = first["originalPath"].get<std::string>();
  const std::filesystem::path processed = first["processedPath"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(original));
  EXPECT_TRUE(std::filesystem::exists(processed));
  // The raw recording outlives the stop, because preview_dsp renders from it again when the
  // settings change.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"));
  EXPECT_EQ(sample_events(), (std::vector<std::string>{"true", "false"}));

  auto again = answer("preview_dsp");
  ASSERT_EQ(again.status, 200) << again.body;
  auto second = nlohmann::json::parse(again.body);
  EXPECT_EQ(second["nonce"], 2);
  // A new preview takes the place of the one before it: its own files exist and both files of
  // number 1 are gone, so a page must not keep using an old path.
  EXPECT_TRUE(std::filesystem::exists(second["originalPath"].get<std::string>()));
  EXPECT_FALSE(std::filesystem::exists(original));
  EXPECT_FALSE(std::filesystem::exists(processed));

  // Stopping again finds nothing, and still tells the page.
  EXPECT_EQ(answer("stop_filter_sample").body, R"({"code":"AudioCaptureFailed","detail":"sample not started"})");
  EXPECT_EQ(sample_events().back(), "false");
}

TEST_F(CaptureOwnersTest, InvalidMicTuneIsRefusedWithOrWithoutASample) {
  // 18.5 dB is just above the upper limit of 18. The guard from lock() is a temporary that ends
  // with this statement, so the commands below can take the settings themselves.
  ctx->settings().lock()->mic_tune.gain_db = 18.5f;
  const std::string refused = R"({"code":"RequestValidationFailed","detail":"gain must be between -12 and 18 dB"})";
  // There is no sample yet, and with valid settings the answer would be null. Getting the refusal
  // instead shows that the settings are checked before the sample is looked for.
  EXPECT_EQ(answer("preview_dsp").body, refused);
  EXPECT_EQ(answer("start_filter_sample").body, refused);
  std::vector<float> samples(4800, 0.1f);
  // With a readable recording of 4800 samples (0.1 s) in place, nothing but the gain is left to
  // refuse the preview for.
  ASSERT_TRUE(audio::write_wav_file(dir.path() / "audio" / "filter-sample.wav", 48000, samples).has_value());
  EXPECT_EQ(answer("preview_dsp").body, refused);
  EXPECT_TRUE(sample_events().empty());
}

TEST_F(CaptureOwnersTest, DamagedSampleFileGivesTheReadErrorAndNoFiles) {
  {
    // The surrounding block closes the stream and so writes the text out before preview_dsp opens
    // the file.
    std::ofstream bad(dir.path() / "audio" / "filter-sample.wav");
    bad << "not a wav file";
  }
  auto reply = answer("preview_dsp");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("StorageFailed"), std::string::npos) << reply.body;
  // The failure has to come before any preview file is left in the folder, so not even one file of
  // the pair may remain.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "audio")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("filter-preview-")) << entry.path();
  }
}

TEST_F(CaptureOwnersTest, MeterOwnerTokens) {
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page-a"})").body, "true");
  EXPECT_TRUE(ctx->aux().meter_capture().held());
  // A meter that is already running makes the second start answer false, which is a normal reply
  // and not an error.
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page-b"})").body, "false");  // one meter at a time
  // The reply to a stop is null whether or not the token matched, so the capture's state has to be
  // asked for separately.
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page-b"})").body, "null");
  EXPECT_TRUE(ctx->aux().meter_capture().held());  // another page's token changes nothing
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page-a"})").body, "null");
  EXPECT_FALSE(ctx->aux().meter_capture().held());
  EXPECT_FALSE(ctx->aux().meter_owner().has_value());
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page-a"})").body, "null");  // nothing to stop

  // An empty token names no page: refused before anything starts, so no stop with "" can match a meter.
  const auto empty = answer("start_input_meter", R"({"owner":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"code":"RequestValidationFailed","detail":"meter owner is empty"})");
  EXPECT_FALSE(ctx->aux().meter_capture().held());
  EXPECT_FALSE(ctx->aux().meter_owner().has_value());
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
}

// The sample has priority over the meter: its start takes the microphone away, and a meter start
// during the recording answers false. Nothing restarts the meter by itself; the page asks again
// after it has heard "false" from the sample.
TEST_F(CaptureOwnersTest, SampleTakesTheMeterWhichStartsAgainAfterFalse) {
  ASSERT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "true");
  ASSERT_EQ(answer("start_filter_sample").body, "null");
  EXPECT_FALSE(ctx->aux().meter_capture().held());
  // The hand-over must be finished by the time the sample's start answers. A transition left set
  // would show that the meter's stop was never completed.
  EXPECT_FALSE(ctx->aux().meter_transition());
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "false");  // the sample records
  record_a_little();
  ASSERT_EQ(answer("stop_filter_sample").status, 200);
  EXPECT_EQ(sample_events().back(), "false");
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "true");
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page"})").body, "null");
}

TEST_F(CaptureOwnersTest, MeterTakeOverMakesAStartInFlightStale) {
  auto latch = std::make_shared<sim::Latch>();
  auto slow = mic();
  slow.stream.start_latch = latch;
  // The pushed stream serves a coming open of this microphone in place of the default one, and its
  // latch keeps that open from finishing until the test allows it.
  sim::Audio::push_stream("mic-1", slow.stream);
  auto pending = start("start_input_meter", R"({"owner":"page"})");
  // The owner is recorded before the device has opened, so seeing it proves that the start is
  // under way and held at the latch.
  ASSERT_TRUE(eventually([&] { return ctx->aux().meter_owner().has_value(); }));
  {
    std::unique_lock operation(ctx->operation_lock());
    EXPECT_EQ(aux_captures::take_meter_capture(*ctx), nullptr);  // nothing stored yet, but the start is now stale
  }
  // The device now opens normally, but the take-over has made this start stale. It must drop its
  // capture and answer false instead of storing a meter nobody expects.
  latch->open();
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "false");
  EXPECT_FALSE(ctx->aux().meter_capture().held());
}

TEST_F(CaptureOwnersTest, StopDuringMeterStartAnswersFalseAndStopsTheCapture) {
  auto latch = std::make_shared<sim::Latch>();
  auto slow = mic();
  slow.stream.start_latch = latch;
  sim::Audio::push_stream("mic-1", slow.stream);
  auto pending = start("start_input_meter", R"({"owner":"page"})");
  ASSERT_TRUE(eventually([&] { return ctx->aux().meter_owner().has_value(); }));
  // The stop arrives while there is an owner but no stored capture. It answers at once without
  // waiting for the device, and the pending start has to notice it later.
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page"})").body, "null");
  latch->open();
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "false");
  // Answering false is not enough: the stream that opened after the stop must also be closed, or
  // the microphone would stay in use.
  EXPECT_TRUE(sim::Audio::wait_no_live_streams());
}

// A blocking start that panics, before or after it settled: nothing stays reserved or busy, no unit is given back
// twice, and the meter's panic sends no "filter://sample".
struct PanicCase {
  const char* name;
  // True runs the case through start_input_meter, false through start_filter_sample.
  bool meter;
  // The step at which the probe panics: opened comes before the start's reservation is given back,
  // settled comes after it.
  capture::StartStep at;
};

class PanickingStartTest : public CaptureOwnersTest, public ::testing::WithParamInterface<PanicCase> {};

TEST_P(PanickingStartTest, SettlesEverything) {
  const PanicCase c = GetParam();
  auto probe = [at = c.at](capture::StartStep step) {
    // The panic is raised inside the start's own blocking task, where the probe is called; steps
    // other than the chosen one pass untouched.
    if (step == at) platform::panic("injected");
  };
  if (c.meter) {
    auto started = aux_captures::start_input_meter(app, ctx, runtime, "page", probe);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ErrorKind::AudioCaptureFailed);
    EXPECT_TRUE(sample_events().empty());
    // An owner may remain only if the panic came after the start had settled. At the opened step
    // nothing was stored, so the owner must be cleared along with the failure.
    EXPECT_FALSE(ctx->aux().meter_owner().has_value() && c.at == capture::StartStep::opened);
    // A meter stored before the panic is the page's to stop.
    (void)aux_captures::stop_input_meter_capture(*ctx, "page");
  } else {
    auto started = aux_captures::start_filter_sample(app, ctx, runtime, probe);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ErrorKind::AudioCaptureFailed);
    // The closing "false" may be sent after the start has already returned its failure, hence the
    // wait.
    EXPECT_TRUE(eventually([&] { return !sample_events().empty() && sample_events().back() == "false"; }));
  }
  EXPECT_TRUE(eventually([&] { return quiet(); }));
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 0u);
  // The underflow message would mean that one reservation was given back twice, once by the start
  // and once by the clean-up after the panic.
  EXPECT_FALSE(logs.contains("pending native capture start reservation underflow"));
}

INSTANTIATE_TEST_SUITE_P(Steps, PanickingStartTest,
                         ::testing::Values(PanicCase{"SampleBeforeRelease", false, capture::StartStep::opened},
                                           PanicCase{"SampleAfterRelease", false, capture::StartStep::settled},
                                           PanicCase{"MeterBeforeRelease", true, capture::StartStep::opened},
                                           PanicCase{"MeterAfterRelease", true, capture::StartStep::settled}),
                         [](const auto& info) { return std::string(info.param.name); });

// A timed-out start whose blocking task panics right after it handed itself to the late callback: the callback
// alone settles it, once, when the native capture exits.
struct HandOverCase {
  const char* name;
  bool meter;
  std::vector<std::string> events;
};

class PanicAfterHandOverTest : public CaptureOwnersTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(PanicAfterHandOverTest, LeavesTheSettlingToTheLateCallback) {
  const HandOverCase& c = GetParam();
  // The manual clock has to be in place before the start reads the time. It ends with the test
  // body, so the fixture's closing checks run without it.
  murmia::testing::ClockScope<> clock;
  auto latch = std::make_shared<sim::Latch>();
  auto stuck = mic();
  stuck.stream.start_latch = latch;
  sim::Audio::push_stream("mic-1", stuck.stream);
  auto probe = [](capture::StartStep step) {
    if (step == capture::StartStep::opened) platform::panic("injected");
  };
  // Written only by the starter thread and read after join, so it needs no lock; the atomic flag
  // beside it exists for the polling loop.
  std::optional<AppError> failure;
  std::atomic<bool> answered{false};
  std::thread starter([&] {
    if (c.meter) {
      if (auto r = aux_captures::start_input_meter(app, ctx, runtime, "page", probe); !r) failure = r.error();
    } else {
      if (auto r = aux_captures::start_filter_sample(app, ctx, runtime, probe); !r) failure = r.error();
    }
    answered = true;
  });
  // Time may be advanced only once the start is sleeping on the clock; an earlier step could pass
  // before the start has fixed its deadline, and the time-out would not come.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(std::chrono::seconds(9));
  // The start pauses 50 ms on the clock after its time-out, and its blocking task panics only after that.
  EXPECT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(10));
    return answered.load();
  }));
  starter.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), ErrorKind::AudioCaptureFailed);
  EXPECT_TRUE(busy());  // the native capture still holds the microphone
  // The failed start has returned, but its reservation stays until the stuck capture really ends.
  // Giving it back here would let another start open a microphone that is still taken.
  EXPECT_EQ(ctx->aux().capture_start_reservations(), 1u);

  latch->open();
  // Opening the latch is not sufficient by itself: the capture's thread waits on the manual clock,
  // so time has to keep moving until the late callback has settled the start.
  EXPECT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(20));
    return !busy() && ctx->aux().capture_start_reservations() == 0;
  }));
  EXPECT_FALSE(logs.contains("pending native capture start reservation underflow"));
  EXPECT_EQ(sample_events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Owners, PanicAfterHandOverTest,
                         ::testing::Values(HandOverCase{"Sample", false, {"false"}}, HandOverCase{"Meter", true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureOwnersTest, WatchdogReportsALimitReachedSample) {
  auto fast = mic();
  // Accelerated pacing delivers audio faster than real time, so the recording reaches its length
  // limit within the wait.
  fast.stream.pacing = sim::Pacing::accelerated;
  sim::Audio::push_stream("mic-1", fast.stream);
  ASSERT_EQ(answer("start_filter_sample").body, "null");
  ASSERT_TRUE(eventually([&] { return !error_events().empty(); }));
  EXPECT_EQ(error_events(), std::vector<std::string>{"\"RecordingTruncated\""});
  EXPECT_EQ(sample_events(), (std::vector<std::string>{"true", "false"}));
  // A recording cut off at the limit is discarded, so a later preview cannot render from it. The
  // wait for the error event comes first because the watchdog works in the background.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"));
}

TEST_F(CaptureOwnersTest, WatchdogReportsAFailingDevice) {
  auto failing = mic();
  failing.stream.faults.push_back({sim::StreamFault::Kind::device_removed, 4800, std::nullopt});
  sim::Audio::push_stream("mic-1", failing.stream);
  ASSERT_EQ(answer("start_filter_sample").body, "null");
  ASSERT_TRUE(eventually([&] { return !error_events().empty(); }));
  EXPECT_EQ(error_events(), std::vector<std::string>{"\"AudioCaptureFailed\""});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"));
}

TEST_F(CaptureOwnersTest, ExitStopsARecordingSampleAndTheMeter) {
  ASSERT_EQ(answer("start_filter_sample").body, "null");
  record_a_little();
  shutdown::stop_captures_for_exit(app, *ctx);
  // The exit call does not promise that the recording has ended when it returns; the end of the
  // recording, the stream and the file are each waited for.
  EXPECT_TRUE(eventually([&] { return !ctx->aux().filter_sample_running(); }));
  EXPECT_EQ(sample_events().back(), "false");
  EXPECT_TRUE(sim::Audio::wait_no_live_streams());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"); }));
  ctx->exit().set_exit_in_progress(false);  // the fixture's idle check
}

// The preview's levels: normalisation, loudness matching and the asymmetric clamp.
TEST(FilterPreviewLevels, Table) {
  // With a gain of 1 just the clamp acts: +1.0 passes unchanged, while -1.0 is held at -0.999.
  EXPECT_EQ(dsp::apply_gain_clamped(std::vector<float>{1.0f, -1.0f, 0.5f}, 1.0f),
            (std::vector<float>{1.0f, -0.999f, 0.5f}));
  EXPECT_EQ(dsp::apply_gain_clamped(std::vector<float>{0.05f}, 8.0f), (std::vector<float>{0.4f}));

  settings::DspPreset bypass = settings::builtin_stt_optimized_preset();
  // With no processing stages left, what comes out depends on normalisation and loudness matching
  // alone.
  bypass.order.clear();
  // Silence has peak 0, so the gain towards the target level cannot be found by plain division;
  // all three figures must still come out as 0.
  auto silent = dsp::render_preview_buffers(bypass, std::vector<float>(4800, 0.0f));
  ASSERT_TRUE(silent.has_value()) << error_kind_message(silent.error());
  EXPECT_EQ(silent->metrics.peak, 0.0f);
  EXPECT_EQ(silent->metrics.rms, 0.0f);
  EXPECT_EQ(silent->metrics.clip_count, 0u);

  // Peak 0.05: raised by the 8x limit, not to -2 dBFS.
  auto quiet = dsp::render_preview_buffers(bypass, std::vector<float>(4800, 0.05f));
  ASSERT_TRUE(quiet.has_value());
  // A level of -2 dBFS is about 0.794, which would need a gain of nearly 16 from 0.05. The limit
  // of 8 gives 0.05 × 8 = 0.4.
  EXPECT_FLOAT_EQ(quiet->original.front(), 0.4f);
}

}  // namespace
}  // namespace murmia::commands::testing

namespace murmia::commands::testing {
namespace {

// A microphone that never reports within the start limit, on the manual clock.
TEST_F(CaptureOwnersTest, SampleStartTimeOutKeepsTheMicrophoneUntilTheCaptureExits) {
  murmia::testing::ClockScope<> clock;
  auto latch = std::make_shared<sim::Latch>();
  auto stuck = mic();
  stuck.stream.start_latch = latch;
  sim::Audio::push_stream("mic-1", stuck.stream);
  auto pending = start("start_filter_sample");
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(std::chrono::seconds(9));
  // The start pauses 50 ms on the clock before it answers.
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(10));
    return pending.ready();
  }));
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":"AudioCaptureFailed","detail":"microphone did not start in time"})");
  // The page has its failure, yet the stuck capture still counts as the sample, so another start
  // is refused until the device lets go.
  EXPECT_EQ(answer("start_filter_sample").body, R"({"code":"TranscriptionInProgress"})");
  EXPECT_TRUE(sample_events().empty());
  latch->open();
  // The capture thread polls on the manual clock.
  EXPECT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(20));
    return !ctx->aux().filter_sample_running() && ctx->aux().capture_start_reservations() == 0;
  }));
  // Exactly one event in all: "true" was never sent because the start failed, and "false" comes
  // only once the capture has really ended.
  EXPECT_EQ(sample_events(), std::vector<std::string>{"false"});
}

}  // namespace
}  // namespace murmia::commands::testing

namespace murmia::commands::testing {
namespace {

// An exit that begins while a start is under way: before the capture opens (the meter's stop holds the start up)
// or while the device is opening. Either way Cancelled, and "filter://sample" true is never sent.
struct ExitCase {
  const char* name;
  // True holds the sample's own device while it opens; false holds the closing of a running meter,
  // which the sample's start has to wait for.
  bool while_opening;
  std::vector<std::string> events;
};

class ExitDuringStartTest : public CaptureOwnersTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitDuringStartTest, AnswersCancelledAndNeverTrue) {
  const ExitCase& c = GetParam();
  auto latch = std::make_shared<sim::Latch>();
  auto held = mic();
  if (c.while_opening) {
    held.stream.start_latch = latch;
    sim::Audio::push_stream("mic-1", held.stream);
  } else {
    // This stream goes to the meter, and the latch blocks it when it is closed. The sample's start
    // then stays between taking the meter and opening its own capture.
    held.stream.drop_latch = latch;
    sim::Audio::push_stream("mic-1", held.stream);
    ASSERT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "true");
  }
  auto pending = start("start_filter_sample");
  if (c.while_opening) {
    // The test must not go on before the start has reached its hold. Here that shows in the count
    // of opens; in the other case it shows in the meter no longer being held although its stream
    // is still closing.
    ASSERT_TRUE(eventually([&] { return sim::Audio::opens("mic-1") == 1; }));
  } else {
    ASSERT_TRUE(eventually([&] { return !ctx->aux().meter_capture().held(); }));
  }
  // The exit must begin before the latch opens. In the opposite order the start could finish first
  // and send "true".
  shutdown::stop_captures_for_exit(app, *ctx);
  latch->open();
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":"Cancelled"})");
  EXPECT_TRUE(eventually([&] { return !ctx->aux().filter_sample_running(); }));
  EXPECT_TRUE(sim::Audio::wait_no_live_streams());
  EXPECT_EQ(sample_events(), c.events);
  EXPECT_FALSE(ctx->aux().filter_sample_capture().held());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"); }));
  ctx->exit().set_exit_in_progress(false);  // the fixture's idle check
}

INSTANTIATE_TEST_SUITE_P(Moments, ExitDuringStartTest,
                         ::testing::Values(ExitCase{"BeforeTheCaptureOpens", false, {}},
                                           ExitCase{"WhileTheCaptureOpens", true, {"false"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The watchdog has seen the sample's capture end by itself and is about to stop it when the user's stop (and,
// in the second row, a new sample) gets in first: the user's stop answers the failure, the page hears no
// "filter://error", and the old watchdog leaves the newer sample recording.
struct RaceCase {
  const char* name;
  bool newer_sample;
  std::vector<std::string> events;
};

class WatchdogRaceTest : public CaptureOwnersTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(WatchdogRaceTest, TheUserStopWinsAndTheOldWatchdogEndsSilently) {
  const RaceCase& c = GetParam();
  auto failing = mic();
  failing.stream.faults.push_back({sim::StreamFault::Kind::device_removed, 4800, std::nullopt});
  sim::Audio::push_stream("mic-1", failing.stream);  // the newer sample gets a healthy stream

  // Shared ownership keeps these results alive for the watchdog's probe even if a failed ASSERT
  // ends the test body early.
  struct Race {
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    std::optional<Result<std::string>> user_stop;
    std::optional<Result<void>> newer_start;
  };
  auto race = std::make_shared<Race>();
  auto probe = [this, race, newer = c.newer_sample](capture::StartStep step) {
    // The order of the two conditions matters: the exchange runs only at the watched step, so the
    // earlier steps of the same start do not use up the single turn.
    if (step != capture::StartStep::watched || race->begun.exchange(true)) return;
    race->user_stop = aux_captures::stop_filter_sample(app, ctx, runtime);
    // Started without a probe, so the newer sample's watchdog cannot come back into this code.
    if (newer) race->newer_start = aux_captures::start_filter_sample(app, ctx, runtime);
    race->done.store(true);
  };
  ASSERT_TRUE(aux_captures::start_filter_sample(app, ctx, runtime, probe).has_value());
  // The flag is stored after both results, so once it reads true the results can be read without a
  // lock.
  ASSERT_TRUE(eventually([&] { return race->done.load(); }));

  ASSERT_TRUE(race->user_stop.has_value());
  // There are two layers here: the optional says that the stop was run at all, the result inside
  // says that it failed.
  ASSERT_FALSE(race->user_stop->has_value());
  EXPECT_EQ(race->user_stop->error().kind(), ErrorKind::AudioCaptureFailed);
  if (c.newer_sample) {
    ASSERT_TRUE(race->newer_start.has_value());
    ASSERT_TRUE(race->newer_start->has_value());
    record_a_little();
    EXPECT_TRUE(ctx->aux().filter_sample_capture().held());  // still recording
    auto stopped = answer("stop_filter_sample");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
  }
  // Draining comes before the check for errors; otherwise a watchdog still at work could send its
  // event after the list had been read.
  runtime.drain();  // every watchdog has ended
  EXPECT_TRUE(error_events().empty());
  EXPECT_EQ(sample_events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Races, WatchdogRaceTest,
                         ::testing::Values(RaceCase{"UserStop", false, {"true", "false"}},
                                           RaceCase{
                                               "UserStopThenANewerSample", true, {"true", "false", "true", "false"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A meter device that never reports, on the manual clock: the first start is the time-out, later starts answer
// false until the native capture exits, and then the meter starts.
TEST_F(CaptureOwnersTest, MeterOnANeverReportingDevice) {
  murmia::testing::ClockScope<> clock;
  auto latch = std::make_shared<sim::Latch>();
  auto stuck = mic();
  stuck.stream.start_latch = latch;
  sim::Audio::push_stream("mic-1", stuck.stream);
  // The plain answer() would block here for good, because these commands wait on the manual clock
  // while the test is the one that moves it. This version advances time until the reply is ready.
  auto answer_in_time = [&](std::string command, std::string args) {
    auto pending = start(std::move(command), std::move(args));
    EXPECT_TRUE(eventually([&] {
      clock->advance(std::chrono::milliseconds(20));
      return pending.ready();
    }));
    return pending.wait().value_or(platform::IpcAnswer{0, "", "no answer"}).body;
  };

  auto pending = start("start_input_meter", R"({"owner":"page"})");
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(std::chrono::seconds(9));
  // The start pauses 50 ms on the clock after its time-out before it answers.
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(10));
    return pending.ready();
  }));
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":"AudioCaptureFailed","detail":"microphone did not start in time"})");
  // The time-out clears the owner, but the native capture has not ended. That is why the next
  // meter start answers false and a sample start is refused, rather than either opening the device
  // again.
  EXPECT_FALSE(ctx->aux().meter_owner().has_value());
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "false");
  EXPECT_EQ(answer("start_filter_sample").body, R"({"code":"TranscriptionInProgress"})");

  latch->open();
  EXPECT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(20));
    // Both conditions are needed before another start: the transition has ended and the
    // reservation of the timed-out start has been given back.
    return !ctx->aux().meter_transition() && ctx->aux().capture_start_reservations() == 0;
  }));
  EXPECT_EQ(answer_in_time("start_input_meter", R"({"owner":"page"})"), "true");
  EXPECT_EQ(answer_in_time("stop_input_meter", R"({"owner":"page"})"), "null");
  EXPECT_TRUE(sample_events().empty());
}

// Loudness matching of two normalised buffers, and what the preview reports of the processed one.
struct LoudnessCase {
  const char* name;
  std::vector<float> original;
  std::vector<float> processed;
  std::vector<float> want_original;
  std::vector<float> want_processed;
  // Peak and clip count describe the processed buffer after matching, not the original.
  float peak;
  std::uint32_t clips;
};

class LoudnessMatchTest : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(LoudnessMatchTest, RaisesTheQuieterAndClamps) {
  const LoudnessCase& c = GetParam();
  // Both buffers are expected to be normalised already; this step raises only the quieter one to
  // the loudness of the other, and then clamps.
  auto out = dsp::match_preview_loudness(c.original, c.processed);
  ASSERT_EQ(out.original.size(), c.want_original.size());
  ASSERT_EQ(out.processed.size(), c.want_processed.size());
  for (std::size_t i = 0; i < out.original.size(); ++i) EXPECT_NEAR(out.original[i], c.want_original[i], 1e-5) << i;
  for (std::size_t i = 0; i < out.processed.size(); ++i) {
    EXPECT_NEAR(out.processed[i], c.want_processed[i], 1e-5) << i;
  }
  EXPECT_NEAR(out.metrics.peak, c.peak, 1e-5);
  EXPECT_EQ(out.metrics.clip_count, c.clips);
}

std::vector<float> filled(float v, std::size_t n = 8) { return std::vector<float>(n, v); }

// In the last row the original has RMS 0.7 and the processed buffer √(2 × 0.49 / 8) = 0.35, so the
// processed one is scaled by 2 and its ±0.7 becomes ±1.4 before the clamp.
INSTANTIATE_TEST_SUITE_P(
    Rows, LoudnessMatchTest,
    ::testing::Values(
        LoudnessCase{"Silence", filled(0.0f), filled(0.0f), filled(0.0f), filled(0.0f), 0.0f, 0},
        // RMS 0.1 against 0.2: the original is scaled by 2, the processed copy by 1.
        LoudnessCase{"QuieterOriginal", filled(0.1f), filled(0.2f), filled(0.2f), filled(0.2f), 0.2f, 0},
        LoudnessCase{"QuieterProcessed", filled(0.4f), filled(0.2f), filled(0.4f), filled(0.4f), 0.4f, 0},
        // Raised by 2 past full scale: +1.4 is kept at 1.0, -1.4 stops at -0.999, and both count as clipped.
        LoudnessCase{"RaisedPastFullScale",
                     filled(0.7f),
                     {0.7f, -0.7f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                     filled(0.7f),
                     {1.0f, -0.999f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                     1.0f,
                     2}),
    [](const auto& info) { return std::string(info.param.name); });

// The preview's JSON: keys in order, shortest floats (in the program's one float form, which keeps a digit after
// the point: 0 is the number 0.0, never null), null for what is not finite, the nonce a plain number.
struct PreviewJsonCase {
  const char* name;
  float peak;
  float rms;
  std::uint32_t clips;
  std::uint64_t nonce;
  // Only the part after the two paths, from "peak" to the closing brace; the test puts the fixed
  // beginning in front of it.
  const char* want;
};

class PreviewJsonTest : public ::testing::TestWithParam<PreviewJsonCase> {};

TEST_P(PreviewJsonTest, Writes) {
  const PreviewJsonCase& c = GetParam();
  aux_captures::FilterPreview preview;
  // The raw string holds single backslashes, which JSON must double, while the forward slashes of
  // the second path stay as they are.
  preview.original_path = R"(C:\data\audio\o.wav)";
  preview.processed_path = "/data/audio/p.wav";
  preview.peak = c.peak;
  preview.rms = c.rms;
  preview.clip_count = c.clips;
  preview.nonce = c.nonce;
  EXPECT_EQ(aux_captures::serialize_filter_result(preview),
            std::string(R"({"originalPath":"C:\\data\\audio\\o.wav","processedPath":"/data/audio/p.wav",)") + c.want);
}

// 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, and the largest
// nonce does not fit a signed 64-bit number. Both rows fail if the nonce passes through either
// type.
INSTANTIATE_TEST_SUITE_P(
    Rows, PreviewJsonTest,
    ::testing::Values(
        PreviewJsonCase{"ShortestFloats", 0.1f, 0.25f, 3, 1, R"("peak":0.1,"rms":0.25,"clipCount":3,"nonce":1})"},
        PreviewJsonCase{"Zeros", 0.0f, 0.0f, 0, 1, R"("peak":0.0,"rms":0.0,"clipCount":0,"nonce":1})"},
        PreviewJsonCase{"NotFinite", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0,
                        2, R"("peak":null,"rms":null,"clipCount":0,"nonce":2})"},
        PreviewJsonCase{"NegativeInfinity", -std::numeric_limits<float>::infinity(), 0.5f, 0, 2,
                        R"("peak":null,"rms":0.5,"clipCount":0,"nonce":2})"},
        PreviewJsonCase{"NonceAboveDoublePrecision", 1.0f, 0.5f, 7, 9007199254740993u,
                        R"("peak":1.0,"rms":0.5,"clipCount":7,"nonce":9007199254740993})"},
        PreviewJsonCase{"LargestNonce", 1.0f, 0.5f, 0, std::numeric_limits<std::uint64_t>::max(),
                        R"("peak":1.0,"rms":0.5,"clipCount":0,"nonce":18446744073709551615})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file system that holds the first open of a chosen file until the test lets it go.
class GateFs : public platform::RealFs {
 public:
  explicit GateFs(std::function<bool(const std::string&)> match) : match_(std::move(match)) {}

  std::expected<platform::File, platform::IoError> open(const platform::Path& path,
                                                        const platform::OpenMode& mode) override {
    // The name is tested first, so other files do not use up the single hold. The exchange lets
    // just one matching open be held, and a second preview opening the same file goes straight
    // through.
    if (match_(path.filename().string()) && !taken_.exchange(true)) {
      // Reports the arrival before waiting; the other way round, the test would wait for reached
      // while this thread waited for gate.
      reached.open();
      gate.wait();
    }
    return RealFs::open(path, mode);
  }

  sim::Latch reached;
  sim::Latch gate;

 private:
  std::function<bool(const std::string&)> match_;
  std::atomic<bool> taken_{false};
};

// Two preview_dsp calls in quick succession: the first is held while it reads the sample (before it reserves
// names) or while it writes its second file (after its first is on disk); the second renders and registers
// meanwhile. The first answers Cancelled and leaves no files; the preview registered before both is gone.
struct OvertakenCase {
  const char* name;
  // Receives the bare file name without its folder. A plain function pointer is enough because the
  // rows' lambdas capture nothing.
  bool (*held_file)(const std::string&);
};

class OvertakenPreviewTest : public CaptureOwnersTest, public ::testing::WithParamInterface<OvertakenCase> {
 protected:
  // Runs before the base class's destructor, so the gated file system is taken out before the
  // closing checks begin.
  ~OvertakenPreviewTest() override { platform::install_fs(nullptr); }

  // Lists by prefix alone, so a temporary file left behind by a cancelled preview shows up as
  // well. Sorting is needed because a directory is read in no fixed order.
  std::vector<std::string> preview_files() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "audio")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("filter-preview-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(OvertakenPreviewTest, TheFirstIsCancelledWithoutFiles) {
  std::vector<float> tone(24000);
  // A step of 0.0575 radians per sample at 48000 samples a second is a tone of about 439 Hz, here
  // 0.5 s long.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.0575f * static_cast<float>(i));
  ASSERT_TRUE(audio::write_wav_file(dir.path() / "audio" / "filter-sample.wav", 48000, tone).has_value());
  auto earlier = answer("preview_dsp");
  ASSERT_EQ(earlier.status, 200) << earlier.body;
  EXPECT_EQ(nlohmann::json::parse(earlier.body)["nonce"], 1);
  EXPECT_EQ(preview_files().size(), 2u);

  auto fs = std::make_shared<GateFs>(GetParam().held_file);
  // Installed only after the earlier preview is complete, so that the single hold is left for the
  // first of the two competing calls.
  platform::install_fs(fs);
  auto first = start("preview_dsp");
  ASSERT_TRUE(eventually([&] { return fs->reached.is_open(); }));
  auto second = answer("preview_dsp");
  ASSERT_EQ(second.status, 200) << second.body;
  auto newest = nlohmann::json::parse(second.body);
  // The held call had already taken number 2 before it opened its file, so the one that overtakes
  // it gets 3. A call that finishes with a number that is no longer the newest must give way.
  EXPECT_EQ(newest["nonce"], 3);
  fs->gate.open();
  auto reply = first.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":"Cancelled"})");

  const std::filesystem::path original = newest["originalPath"].get<std::string>();
  const std::filesystem::path processed = newest["processedPath"].get<std::string>();
  std::vector<std::string> want{original.filename().string(), processed.filename().string()};
  std::sort(want.begin(), want.end());
  // Just the newest pair may remain: the files of number 1 were replaced, and the cancelled call
  // removed whatever it had written.
  EXPECT_EQ(preview_files(), want);
  // Names reserved while the files were being written must be given back on the cancelled path
  // too.
  EXPECT_TRUE(ctx->aux().audio_files_in_use().empty());
}

INSTANTIATE_TEST_SUITE_P(Moments, OvertakenPreviewTest,
                         ::testing::Values(OvertakenCase{"WhileReadingTheSample",
                                                         [](const std::string& name) {
                                                           return name == "filter-sample.wav";
                                                         }},
                                           OvertakenCase{"WhileWritingTheProcessedCopy",
                                                         [](const std::string& name) {
                                                           // The processed copy is recognised by exclusion: a
                                                           // name ending in "-original.wav.tmp" passes the
                                                           // first two tests and fails the third. The hold
                                                           // therefore falls on the second file, when the first
                                                           // is already written.
                                                           return name.starts_with("filter-preview-") &&
                                                                  name.ends_with(".wav.tmp") &&
                                                                  !name.ends_with("-original.wav.tmp");
                                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmia::commands::testing
