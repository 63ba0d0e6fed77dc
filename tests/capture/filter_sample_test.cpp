/*
 * Runs the filter sample, preview and input meter commands against a simulated microphone and
 * checks that the two captures never keep it from each other for good. Most tests send commands
 * through the dispatcher, then compare the reply, the events sent to the page, the files in the
 * audio folder and the state held in the shared context. To reach narrow moments, a test pushes a
 * special stream before the start: one held by a latch, one that runs fast or one that fails. The
 * panic and exit tests call the session functions directly. Whatever a test does, the fixture's
 * destructor waits for the captures to end and checks that no start reservation is left.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/session/exit.h"
#include "app/session/filter_sample.h"
#include "app/session/input_meter.h"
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

// Real-time pacing ties the amount of audio to wall time, so a test that records must really wait.
// Tests copy this device and change the stream to get a stuck, fast or failing one.
sim::SimDevice mic(std::string id = "mic-1") {
  auto d = murmia::testing::input_device(id, "Test Microphone", 48000, 1, platform::SampleFormat::F32);
  d.stream.pacing = sim::Pacing::real_time;
  d.stream.source.kind = sim::AudioSource::Kind::tone;
  d.stream.source.amplitude = 0.3;
  return d;
}

// Members are initialised before the constructor body, so the simulated device is already in place
// when set_up creates the context. They are destroyed after the destructor body, so captures can
// still wind down against that device while the body waits.
class CaptureOwnersTest : public CommandsTest {
 protected:
  CaptureOwnersTest() { set_up(); }
  ~CaptureOwnersTest() override {
    // Every path leaves the microphone free and no reservation behind.
    EXPECT_TRUE(eventually([&] { return quiet(); }));
    // Checked after the wait, because a start that fails or times out may give its reservation
    // back later than it answers.
    EXPECT_EQ(ctx->capture_start_reservations.load(), 0u);
    // The base destructor drains too, but by then the audio scope and the log capture are gone, so
    // running work must end here.
    runtime.drain();
  }

  // Both conditions are read under one hold of operation_lock. The caller must have released that
  // lock first, as the takeover test does with its inner block.
  bool quiet() {
    std::unique_lock operation(ctx->operation_lock);
    return !session::probe_session_activity(*ctx) && !ctx->meter_capture.lock()->operator bool();
  }
  // Asks about session activity alone. A running meter is checked through meter_capture instead.
  bool busy() {
    std::unique_lock operation(ctx->operation_lock);
    return session::probe_session_activity(*ctx);
  }
  // Waits for a reply that may come from another thread, where the base fixture's call() expects
  // it to be ready at once. If no reply comes, the substitute answer makes the test's comparison
  // fail instead of reading an empty optional.
  platform::IpcAnswer answer(std::string command, std::string args = "{}") {
    auto pending = start(std::move(command), std::move(args));
    return pending.wait().value_or(platform::IpcAnswer{0, "", "no answer"});
  }
  // Payloads are compared as raw JSON text: the boolean is the string true, and an error code
  // keeps its quotes.
  std::vector<std::string> sample_events() {
    std::vector<std::string> out;
    for (const auto& e : events->named("filter://sample")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> error_events() {
    std::vector<std::string> out;
    for (const auto& e : events->named("filter://error")) out.push_back(e.payload);
    return out;
  }
  // At 48 kHz and real-time pacing, 300 ms gives about 14,400 frames, enough for a stop to have
  // something to render.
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
  // The running sample refuses a second start, and the event list checked after the stop shows
  // that the refusal sent no event.
  EXPECT_EQ(answer("start_filter_sample").body, R"({"code":"TranscriptionInProgress"})");
  record_a_little();

  auto stopped = answer("stop_filter_sample");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  auto first = nlohmann::json::parse(stopped.body);
  // nlohmann::json keeps object keys sorted by default, so this loop checks which keys exist but
  // not the order they were sent in.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clipCount", "nonce", "originalPath", "peak", "processedPath", "rms"}));
  // Looks at the raw text because parsing loses the order; originalPath has to come first in the
  // reply.
  EXPECT_TRUE(stopped.body.starts_with(R"({"originalPath":)")) << stopped.body;
  EXPECT_EQ(first["nonce"], 1);
  const std::filesystem::path original = first["originalPath"].get<std::string>();
  const std::filesystem::path processed = first["processedPath"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(original));
  EXPECT_TRUE(std::filesystem::exists(processed));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"));
  EXPECT_EQ(sample_events(), (std::vector<std::string>{"true", "false"}));

  // Renders again from the stored recording without the microphone. The nonce goes from 1 to 2,
  // and the pair of files from the first render is gone once the new pair exists.
  auto again = answer("preview_dsp");
  ASSERT_EQ(again.status, 200) << again.body;
  auto second = nlohmann::json::parse(again.body);
  EXPECT_EQ(second["nonce"], 2);
  EXPECT_TRUE(std::filesystem::exists(second["originalPath"].get<std::string>()));
  EXPECT_FALSE(std::filesystem::exists(original));
  EXPECT_FALSE(std::filesystem::exists(processed));

  // Stopping again finds nothing, and still tells the page.
  EXPECT_EQ(answer("stop_filter_sample").body, R"({"code":"AudioCaptureFailed","detail":"sample not started"})");
  EXPECT_EQ(sample_events().back(), "false");
}

TEST_F(CaptureOwnersTest, InvalidMicTuneIsRefusedWithOrWithoutASample) {
  // Half a decibel above the upper bound of 18, so the range check alone decides the answers
  // below.
  ctx->settings.lock()->mic_tune.gain_db = 18.5f;
  const std::string refused = R"({"code":"RequestValidationFailed","detail":"gain must be between -12 and 18 dB"})";
  // Without a sample a valid setting would give null, so this refusal shows that the settings are
  // checked before the sample is looked for.
  EXPECT_EQ(answer("preview_dsp").body, refused);
  EXPECT_EQ(answer("start_filter_sample").body, refused);
  // 4800 samples at 48 kHz are a valid 0.1 s recording, which rules out a read error as the cause
  // of the next refusal.
  std::vector<float> samples(4800, 0.1f);
  ASSERT_TRUE(audio::write_wav_file(dir.path() / "audio" / "filter-sample.wav", 48000, samples).has_value());
  EXPECT_EQ(answer("preview_dsp").body, refused);
  EXPECT_TRUE(sample_events().empty());
}

TEST_F(CaptureOwnersTest, DamagedSampleFileGivesTheReadErrorAndNoFiles) {
  {
    // The inner block closes the stream, so the bytes are on disk before preview_dsp reads them.
    std::ofstream bad(dir.path() / "audio" / "filter-sample.wav");
    bad << "not a wav file";
  }
  auto reply = answer("preview_dsp");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("StorageFailed"), std::string::npos) << reply.body;
  // A failed read must not leave a half-made preview pair behind, so the folder is searched by the
  // name prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "audio")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("filter-preview-")) << entry.path();
  }
}

TEST_F(CaptureOwnersTest, MeterOwnerTokens) {
  // The token given at the start decides who may stop the meter. A stop with a foreign token still
  // answers null, so the test reads the context to see whether anything changed.
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page-a"})").body, "true");
  EXPECT_TRUE(ctx->meter_capture.lock()->operator bool());
  EXPECT_EQ(answer("start_input_meter", R"({"owner":"page-b"})").body, "false");  // one meter at a time
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page-b"})").body, "null");
  EXPECT_TRUE(ctx->meter_capture.lock()->operator bool());  // another page's token changes nothing
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page-a"})").body, "null");
  EXPECT_FALSE(ctx->meter_capture.lock()->operator bool());
  EXPECT_FALSE(ctx->meter_owner.lock()->has_value());
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page-a"})").body, "null");  // nothing to stop
}

TEST_F(CaptureOwnersTest, SampleTakesTheMeterWhichStartsAgainAfterFalse) {
  ASSERT_EQ(answer("start_input_meter", R"({"owner":"page"})").body, "true");
  ASSERT_EQ(answer("start_filter_sample").body, "null");
  EXPECT_FALSE(ctx->meter_capture.lock()->operator bool());
  // The takeover has ended by the time the start answers, so the flag cannot block the meter's
  // later restart.
  EXPECT_FALSE(ctx->meter_transition->load());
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
  // The latch holds the stream's start open, leaving a window in which the owner is set but no
  // capture is stored yet.
  slow.stream.start_latch = latch;
  sim::Audio::push_stream("mic-1", slow.stream);
  auto pending = start("start_input_meter", R"({"owner":"page"})");
  // Waiting for the owner proves that the start is under way. A takeover before that point would
  // have no start to make stale.
  ASSERT_TRUE(eventually([&] { return ctx->meter_owner.lock()->has_value(); }));
  {
    std::unique_lock operation(ctx->operation_lock);
    // A null result means there is no capture to hand over, yet the call still has an effect: the
    // pending start answers false once the latch opens.
    EXPECT_EQ(session::take_meter_capture(*ctx), nullptr);  // nothing stored yet, but the start is now stale
  }
  latch->open();
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "false");
  EXPECT_FALSE(ctx->meter_capture.lock()->operator bool());
}

TEST_F(CaptureOwnersTest, StopDuringMeterStartAnswersFalseAndStopsTheCapture) {
  auto latch = std::make_shared<sim::Latch>();
  auto slow = mic();
  slow.stream.start_latch = latch;
  sim::Audio::push_stream("mic-1", slow.stream);
  auto pending = start("start_input_meter", R"({"owner":"page"})");
  ASSERT_TRUE(eventually([&] { return ctx->meter_owner.lock()->has_value(); }));
  // Answers while the start is still held by the latch, so a stop does not wait for the start it
  // cancels.
  EXPECT_EQ(answer("stop_input_meter", R"({"owner":"page"})").body, "null");
  latch->open();
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "false");
  // The late capture was never handed to an owner, so the start itself has to close the stream it
  // opened.
  EXPECT_TRUE(sim::Audio::wait_no_live_streams());
}

// A blocking start that panics, before or after it settled: nothing stays reserved or busy, no unit is given back
// twice, and the meter's panic sends no "filter://sample".
struct PanicCase {
  // Becomes the test's name suffix, which GoogleTest limits to letters and digits.
  const char* name;
  bool meter;
  // The step at which the probe panics; at other steps the probe does nothing.
  session::StartStep at;
};

class PanickingStartTest : public CaptureOwnersTest, public ::testing::WithParamInterface<PanicCase> {};

TEST_P(PanickingStartTest, SettlesEverything) {
  const PanicCase c = GetParam();
  // Copies the step by value, so the probe does not depend on the lifetime of the local case.
  auto probe = [at = c.at](session::StartStep step) {
    if (step == at) platform::panic("injected");
  };
  if (c.meter) {
    // Called directly because the command has no argument through which a probe could be passed.
    auto started = session::start_input_meter(app, ctx, runtime, "page", probe);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ErrorKind::AudioCaptureFailed);
    EXPECT_TRUE(sample_events().empty());
    // The owner must be cleared if the panic came at opened. At settled the meter may already be
    // stored, so an owner is allowed and the stop below releases it.
    EXPECT_FALSE(ctx->meter_owner.lock()->has_value() && c.at == session::StartStep::opened);
    // A meter stored before the panic is the page's to stop.
    (void)session::stop_input_meter_capture(*ctx, "page");
  } else {
    auto started = session::start_filter_sample(app, ctx, runtime, probe);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ErrorKind::AudioCaptureFailed);
    // The closing event may arrive after the error is returned, hence the wait.
    EXPECT_TRUE(eventually([&] { return !sample_events().empty() && sample_events().back() == "false"; }));
  }
  EXPECT_TRUE(eventually([&] { return quiet(); }));
  EXPECT_EQ(ctx->capture_start_reservations.load(), 0u);
  // Giving a reservation back twice could still end at zero, so the count alone is not enough and
  // the log is searched for the underflow message.
  EXPECT_FALSE(logs.contains("pending native capture start reservation underflow"));
}

// Two kinds of capture times two steps. Opened lies before the reservation is released and settled
// after it, as the case names say.
INSTANTIATE_TEST_SUITE_P(Steps, PanickingStartTest,
                         ::testing::Values(PanicCase{"SampleBeforeRelease", false, session::StartStep::opened},
                                           PanicCase{"SampleAfterRelease", false, session::StartStep::settled},
                                           PanicCase{"MeterBeforeRelease", true, session::StartStep::opened},
                                           PanicCase{"MeterAfterRelease", true, session::StartStep::settled}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureOwnersTest, WatchdogReportsALimitReachedSample) {
  auto fast = mic();
  // Accelerated pacing reaches the recording limit without waiting for it in real time. No stop is
  // sent, so the events must come from the watchdog.
  fast.stream.pacing = sim::Pacing::accelerated;
  sim::Audio::push_stream("mic-1", fast.stream);
  ASSERT_EQ(answer("start_filter_sample").body, "null");
  ASSERT_TRUE(eventually([&] { return !error_events().empty(); }));
  EXPECT_EQ(error_events(), std::vector<std::string>{"\"RecordingTruncated\""});
  EXPECT_EQ(sample_events(), (std::vector<std::string>{"true", "false"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"));
}

TEST_F(CaptureOwnersTest, WatchdogReportsAFailingDevice) {
  auto failing = mic();
  // The device goes away after the stream has begun, so the start still answers null and the
  // failure reaches the page as an event.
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
  session::stop_captures_for_exit(app, *ctx);
  // Stopping for exit may finish on other threads, so the flag, the streams and the file are
  // waited for rather than read once.
  EXPECT_TRUE(eventually([&] { return !ctx->filter_sample_running.load(); }));
  EXPECT_EQ(sample_events().back(), "false");
  EXPECT_TRUE(sim::Audio::wait_no_live_streams());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir.path() / "audio" / "filter-sample.wav"); }));
  ctx->exit_in_progress.store(false);  // the fixture's idle check
}

// The preview's levels: normalisation, loudness matching and the asymmetric clamp.
TEST(FilterPreviewLevels, Table) {
  // The upper bound is 1.0 and the lower one -0.999, so at gain 1 only the -1.0 sample changes.
  EXPECT_EQ(dsp::apply_gain_clamped(std::vector<float>{1.0f, -1.0f, 0.5f}, 1.0f),
            (std::vector<float>{1.0f, -0.999f, 0.5f}));
  EXPECT_EQ(dsp::apply_gain_clamped(std::vector<float>{0.05f}, 8.0f), (std::vector<float>{0.4f}));

  settings::DspPreset bypass = settings::builtin_stt_optimized_preset();
  // With no processing stages left, the results below come from the preview's own levelling.
  bypass.order.clear();
  // Silence has a peak of zero, which no gain can raise; the metrics must stay exactly zero.
  auto silent = dsp::render_preview_buffers(bypass, std::vector<float>(4800, 0.0f));
  ASSERT_TRUE(silent.has_value()) << error_kind_message(silent.error());
  EXPECT_EQ(silent->metrics.peak, 0.0f);
  EXPECT_EQ(silent->metrics.rms, 0.0f);
  EXPECT_EQ(silent->metrics.clip_count, 0u);

  // Peak 0.05: raised by the 8x limit, not to -2 dBFS.
  auto quiet = dsp::render_preview_buffers(bypass, std::vector<float>(4800, 0.05f));
  ASSERT_TRUE(quiet.has_value());
  // -2 dBFS is about 0.794, which would need a gain of nearly 16 from 0.05. The limit of 8 gives
  // 0.05 * 8 = 0.4.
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
  // The clock may move only once something sleeps on it; an earlier advance could pass before the
  // deadline is set.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(std::chrono::seconds(9));
  // The start pauses 50 ms on the clock before it answers.
  ASSERT_TRUE(eventually([&] {
    // Small steps let each new sleep be registered before time moves on; the 50 ms pause needs at
    // least five of them.
    clock->advance(std::chrono::milliseconds(10));
    return pending.ready();
  }));
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":"AudioCaptureFailed","detail":"microphone did not start in time"})");
  // The timed-out start has answered, but its capture still holds the microphone, so a new start
  // is refused until the latch opens.
  EXPECT_EQ(answer("start_filter_sample").body, R"({"code":"TranscriptionInProgress"})");
  EXPECT_TRUE(sample_events().empty());
  latch->open();
  // The capture thread polls on the manual clock.
  EXPECT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(20));
    return !ctx->filter_sample_running.load() && ctx->capture_start_reservations.load() == 0;
  }));
  // True was never sent because the sample never began; the late exit of the capture sends false
  // alone.
  EXPECT_EQ(sample_events(), std::vector<std::string>{"false"});
}

}  // namespace
}  // namespace murmia::commands::testing
