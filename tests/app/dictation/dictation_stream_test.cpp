// A dictation whose audio work is done while it records leaves the files and rows the work after the stop leaves:
// the processed file is the whole-buffer chain's output of the raw file, nothing temporary stays behind, a preset
// change during the recording reaches it as before, and a cancel or an exit while it records ends it as before.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/deferred_exit.h"
#include "app/session/dictation_settings.h"
#include "app/session/dictation_stream.h"
#include "app/shutdown/shutdown.h"
#include "audio/wav_file.h"
#include "dictation_fixture.h"
#include "dsp/dictation_dsp_task.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using murmia::testing::eventually;
using murmia::testing::read_file;

// Three seconds of voiced bursts with a pause, then the microphone goes quiet; at 44.1 kHz, so the capture's own
// resampler runs before the stream sees the samples.
double speech(std::uint64_t frame, std::uint16_t) {
  const double t = static_cast<double>(frame) / 44100.0;
  const bool voiced = std::fmod(t, 1.0) < 0.55;
  const double hiss = 0.002 * std::sin(static_cast<double>(frame) * 12.9898);
  return hiss + (voiced ? 0.3 * std::sin(2.0 * 3.141592653589793 * 180.0 * t) *
                              std::sin(3.141592653589793 * std::fmod(t, 1.0) / 0.55)
                        : 0.0);
}

class DictationStreamTest : public DictationTest {
 protected:
  DictationStreamTest() {
    platform::sim::SimDevice mic;
    mic.id = "mic-1";
    mic.name = "Microphone";
    mic.config = platform::StreamConfig{44100, 1, platform::SampleFormat::F32};
    mic.stream.source.kind = platform::sim::AudioSource::Kind::generator;
    mic.stream.source.generator = speech;
    mic.stream.source.frames = 3 * 44100;
    mic.stream.pacing = platform::sim::Pacing::accelerated;
    platform::sim::Audio::install({{mic}, std::string("mic-1"), std::nullopt, std::nullopt});
  }

  // Starts a dictation and waits until the microphone has delivered all of its audio.
  std::string record() {
    EXPECT_EQ(call("toggle_dictation").status, 200);
    const std::string id = active_id();
    EXPECT_TRUE(pump([&] { return in_state<session::state::Recording>(); }));
    EXPECT_TRUE(platform::sim::Audio::wait_source_done("mic-1"));
    return id;
  }
  // Stops it and waits for the pipeline's outcome (no key is stored, so the run fails after the filters).
  void stop() {
    EXPECT_EQ(call("toggle_dictation").status, 200);
    EXPECT_TRUE(pump([&] { return in_state<session::state::Failed>() || in_state<session::state::Idle>(); }, 20000));
    runtime.drain();
    platform::Runtime::global().drain();
  }

  std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(audio_dir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // What the work after the stop writes for this raw file and preset.
  std::string offline_processed(const std::string& id, const settings::DspPreset& preset) {
    auto raw = audio::read_capture_wav(audio_dir() / (id + ".raw.wav"));
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    murmia::testing::TempDir other;
    auto done = dsp::run_dictation_dsp_task({preset, raw->samples, other / "x.processed.wav"});
    EXPECT_TRUE(done.has_value());
    return read_file(other / "x.processed.wav");
  }
};

TEST_F(DictationStreamTest, TheProcessedFileAndTheRowAreThoseOfTheWorkAfterTheStop) {
  LogCapture logs;
  const std::string id = record();
  stop();
  EXPECT_TRUE(logs.contains("dictation dsp streamed=true"));
  EXPECT_EQ(files(), (std::set<std::string>{id + ".raw.wav", id + ".processed.wav"}));
  const auto preset = session::resolve_active_preset(ctx->settings().get());
  EXPECT_TRUE(read_file(audio_dir() / (id + ".processed.wav")) == offline_processed(id, preset));
  const auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, history::RecordingStatus::failed);
  EXPECT_EQ(stored->last_error_code, "InvalidApiKey");
  EXPECT_EQ(stored->raw_audio_path, id + ".raw.wav");
  EXPECT_EQ(stored->processed_audio_path, id + ".processed.wav");
  EXPECT_TRUE(ctx->dictation().dictation_stream() == nullptr);
}

TEST_F(DictationStreamTest, APresetOrPauseChangeDuringTheRecordingReachesItAsBefore) {
  struct Case {
    const char* name;
    std::function<void(settings::AppSettings&)> change;
  };
  const Case cases[] = {
      {"preset", [](settings::AppSettings& s) { s.active_preset_id = "stt-fast"; }},
      {"retained pause", [](settings::AppSettings& s) { s.silence_compression.max_pause_ms = 800; }},
  };
  const settings::AppSettings before = ctx->settings().get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::string id = record();
    c.change(*ctx->settings().lock());
    stop();
    EXPECT_FALSE(logs.contains("streamed=true"));
    EXPECT_EQ(files().count(id + ".processed.wav"), 1u);
    EXPECT_EQ(files().count(id + ".processed.wav.tmp"), 0u);
    EXPECT_EQ(files().count(id + ".processed.stt.wav.tmp"), 0u);
    EXPECT_TRUE(read_file(audio_dir() / (id + ".processed.wav")) ==
                offline_processed(id, session::resolve_active_preset(ctx->settings().get())));
    EXPECT_EQ(row(id)->processed_audio_path, id + ".processed.wav");
    *ctx->settings().lock() = before;
  }
}

TEST_F(DictationStreamTest, ACancelOrAnExitWhileItRecordsLeavesWhatItLeftBefore) {
  // Cancel: the recording and every file of it go.
  const std::string cancelled = record();
  ASSERT_EQ(call("cancel_dictation").status, 200);
  ASSERT_TRUE(pump([&] { return in_state<session::state::Idle>() && !ctx->dictation().capture_stopping(); }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& name : files()) {
      if (name.starts_with(cancelled)) return false;
    }
    return true;
  }));
  EXPECT_TRUE(ctx->dictation().dictation_stream() == nullptr);

  // Exit: the raw recording stays, interrupted, and nothing the stream wrote.
  const std::string interrupted = record();
  shutdown::stop_captures_for_exit(app, *ctx);
  ASSERT_TRUE(pump([&] { return capture::complete_deferred_exit(app, *ctx); }, 10000));
  EXPECT_EQ(files(), (std::set<std::string>{interrupted + ".raw.wav"}));
  EXPECT_EQ(row(interrupted)->status, history::RecordingStatus::interrupted);
  EXPECT_TRUE(ctx->dictation().dictation_stream() == nullptr);
}

}  // namespace
}  // namespace murmia::dictation::testing
