// What a manual run reads from platform.json, the microphone WAV it loops, and the editor it puts in front.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/wav_file.h"
#include "platform/audio_host.h"
#include "platform/desktop.h"
#include "platform/manual_run.h"
#include "platform/os.h"
#include "platform/testing/audio_probe.h"
#include "platform/sim/desktop_probe.h"
#include "platform/testing/hang_guard.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using murmia::testing::TempDir;
using murmia::testing::write_file;
namespace platform = murmia::platform;

// Runs the settings reader, the simulated microphone and the simulated editor, and compares what
// comes out with fixed expectations. The two settings tests give each case its own temporary
// folder and pass it to read_manual_run_settings, which yields either settings or an error text.
// The microphone test records through an ordinary input stream, so it judges the samples a client
// of the audio host receives. Simulated audio and desktop are reached through static calls and
// outlast a test, so the tests that change them also reset them.
TEST(ManualRunSettings, PlatformJsonNamesTheMicrophoneWavOrFails) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no platform.json
    std::optional<std::string> wav;   // relative to the state folder, "/…" as it stands
    bool fails = false;
  };
  const std::vector<Case> cases{
      {"no file gives the defaults", std::nullopt, std::nullopt},
      {"a relative name is inside the state folder", R"({"microphone_wav": "mic.wav"})", "mic.wav"},
      {"an absolute name stands", R"({"microphone_wav": "/srv/sound/mic.wav"})", "/srv/sound/mic.wav"},
      {"null is no WAV", R"({"microphone_wav": null})", std::nullopt},
      {"other stand-in settings are no WAV", R"({"page_focus_follows": true})", std::nullopt},
      {"not JSON", "microphone_wav = mic.wav", std::nullopt, true},
      {"not an object", R"(["mic.wav"])", std::nullopt, true},
      {"a number", R"({"microphone_wav": 3})", std::nullopt, true},
      {"an empty name", R"({"microphone_wav": ""})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    TempDir dir("murmia-manual-run");
    if (c.file) write_file(dir / "platform.json", *c.file);
    auto read = platform::read_manual_run_settings(dir.path());
    // Must be an ASSERT: the lines below use error() or the value depending on c.fails, and each
    // needs read to be in the matching state.
    ASSERT_EQ(read.has_value(), !c.fails) << c.name;
    if (c.fails) {
      EXPECT_NE(read.error().find("platform.json"), std::string::npos) << c.name;
      continue;
    }
    std::optional<fs::path> wanted;
    // "mic.wav" becomes the temporary folder plus "mic.wav", while "/srv/sound/mic.wav" is
    // compared unchanged. No WAV is ever created here, so reading the settings must not require
    // one to exist.
    if (c.wav) wanted = c.wav->starts_with("/") ? fs::path(*c.wav) : dir.path() / *c.wav;
    EXPECT_EQ(read->microphone_wav, wanted) << c.name;
  }
}

TEST(ManualRunSettings, PlatformJsonPutsTheMicrophoneOnTheTestsClockOrFails) {
  // The optional has three outcomes: true or false is the expected flag, nullopt means the file
  // must be refused. "Manual" is refused, so the value is case-sensitive.
  const std::vector<std::pair<std::string, std::optional<bool>>> cases{
      {R"({})", false},
      {R"({"microphone_clock": "real"})", false},
      {R"({"microphone_clock": "manual"})", true},
      {R"({"microphone_clock": null})", false},
      {R"({"microphone_clock": "Manual"})", std::nullopt},
      {R"({"microphone_clock": true})", std::nullopt},
  };
  for (const auto& [file, on_test_clock] : cases) {
    TempDir dir("murmia-manual-run");
    write_file(dir / "platform.json", file);
    auto read = platform::read_manual_run_settings(dir.path());
    ASSERT_EQ(read.has_value(), on_test_clock.has_value()) << file;
    if (read) {
      EXPECT_EQ(read->microphone_on_test_clock, *on_test_clock) << file;
    } else {
      EXPECT_NE(read.error().find("microphone_clock"), std::string::npos) << file;
    }
  }
}

// The first `count` samples a stream on the default microphone delivers.
std::vector<float> first_microphone_samples(std::size_t count) {
  auto device = platform::default_audio_host().default_input_device();
  if (!device) return {};
  // Declared before the stream because its callback holds references to them; on an early return
  // the stream is destroyed first.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<float> got;
  auto stream =
      device->build_input_stream(platform::StreamConfig{48000, 1, platform::SampleFormat::F32},
                                 std::function<void(std::span<const float>)>([&](std::span<const float> batch) {
                                   std::lock_guard lock(mutex);
                                   got.insert(got.end(), batch.begin(), batch.end());
                                   cv.notify_all();
                                 }),
                                 [](const platform::StreamError&) {});
  if (!stream || !(*stream)->play()) return {};
  {
    std::unique_lock lock(mutex);
    // The predicate is checked under the mutex the callback takes. On a timeout the wait just
    // ends, and the caller's size check reports the shortfall.
    cv.wait_for(lock, platform::probes::hang_guard, [&] { return got.size() >= count; });
  }
  // The stream goes before got is used without the lock.
  stream->reset();
  // Batches can overshoot: 1024 samples received for a count of 960 are cut to 960. The min keeps
  // a short recording short, where a plain resize would pad it with zeros.
  got.resize(std::min(got.size(), count));
  return got;
}

class ManualRunMicrophone : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test body early, so a looped WAV is not left behind for a
  // later test.
  void TearDown() override { platform::sim::Audio::reset(); }
  TempDir dir_{"murmia-manual-mic"};
};

TEST_F(ManualRunMicrophone, LoopsAWavAtItsOwnRateAndRefusesOthers) {
  std::vector<float> ramp(480);
  // Values climb from 0 to 0.479 in steps of 0.001, so each sample identifies its position in the
  // file.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
  ASSERT_TRUE(murmia::audio::write_wav_file(dir_ / "slow.wav", 16000, ramp));
  ASSERT_TRUE(murmia::audio::write_wav_file(dir_ / "ramp.wav", 48000, ramp));
  write_file(dir_ / "text.wav", "not a WAV at all");

  // Refused files leave the low noise in place.
  for (const char* refused : {"slow.wav", "text.wav", "missing.wav"}) {
    EXPECT_FALSE(platform::loop_simulated_microphone_wav(dir_ / refused)) << refused;
  }
  auto noise = first_microphone_samples(960);
  ASSERT_EQ(noise.size(), 960u);
  // The ramp passes 0.01 at index 11, so this would also fail if the refused slow.wav, which holds
  // the same ramp, were playing.
  for (float sample : noise) ASSERT_LE(std::abs(sample), 0.01f);

  ASSERT_TRUE(platform::loop_simulated_microphone_wav(dir_ / "ramp.wav"));
  // The file is played as stored and from its start again once it ends.
  auto looped = first_microphone_samples(960);
  ASSERT_EQ(looped.size(), 960u);
  for (std::size_t i = 0; i < looped.size(); ++i) {
    // Sample 480 must equal ramp[0] again. The tolerance, about 0.00003, is far below the ramp's
    // step of 0.001, so a shift by a single sample fails.
    ASSERT_NEAR(looped[i], ramp[i % ramp.size()], 1.0 / 32768.0 + 1e-6) << i;
  }
}

TEST(ManualRunDesktop, TheSimulatedEditorIsAForeignEditInFrontWithTheFocus) {
  platform::sim::Desktop::reset();
  const platform::Hwnd editor = platform::open_simulated_editor();
  EXPECT_EQ(platform::get_foreground_window(), editor);
  EXPECT_EQ(platform::sim::Desktop::focus_window(), editor);
  EXPECT_EQ(platform::sim::Desktop::class_name(editor), u"Edit");
  const auto owner = platform::get_window_thread_and_process_id(editor);
  EXPECT_NE(owner.process_id, platform::process_id());
  EXPECT_NE(owner.thread_id, platform::get_current_thread_id());
  EXPECT_EQ(platform::read_process_integrity(owner.process_id), platform::sim::integrity_medium);
  // The checks above are EXPECTs, which do not end the test on failure, so this reset is still
  // reached.
  platform::sim::Desktop::reset();
}

}  // namespace
