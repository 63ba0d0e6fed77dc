// Cue synthesis and playback on scripted output devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/cue/cue_player.h"
#include "audio/cue/cue_synthesis.h"
#include "platform/testing/audio_probe.h"
#include "support/clock_scope.h"
#include "support/log_capture.h"

namespace murmia::audio {
namespace {

using platform::SampleFormat;
using settings::CuePreset;

// Installs a script for one case and clears it at the end. The destructor waits until no stream is
// live before the reset, so that a stream still running does not lose its devices or meet those of
// the next case.
struct AudioScope {
  explicit AudioScope(platform::sim::AudioScript s) { platform::sim::Audio::install(std::move(s)); }
  ~AudioScope() {
    platform::sim::Audio::wait_no_live_streams();
    platform::sim::Audio::reset();
  }
};

// Builds a script with a single endpoint that is also the default output. Tests that need a broken
// device change devices[0] afterwards.
platform::sim::AudioScript one_output(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
  platform::sim::AudioScript s;
  platform::sim::SimDevice d;
  d.id = "{out}";
  d.name = "Speakers";
  d.flow = platform::DataFlow::render;
  d.config = platform::StreamConfig{rate, channels, format};
  s.devices.push_back(d);
  s.default_output = "{out}";
  return s;
}

// The sum of squares is not divided by the length, so cues of different lengths are compared by
// their total energy, not their average power.
float energy(const std::vector<float>& x) {
  float e = 0.0f;
  for (float v : x) e += v * v;
  return e;
}

TEST(CueSynthesis, LengthsAtEachRate) {
  struct Case {
    CuePreset preset;
    CueSound sound;
    std::uint32_t rate;
    std::size_t length;
  };
  // Each length is the cue's duration times the rate: classic lasts 140 ms, which is 6720 samples
  // at 48000 and 6174 at 44100. Soft start lasts 145 ms, which at 44100 gives 6394.5 and must
  // round up to 6395.
  const Case cases[] = {
      {CuePreset::classic, CueSound::start, 48000, 6720}, {CuePreset::classic, CueSound::stop, 48000, 6720},
      {CuePreset::soft, CueSound::start, 48000, 6960},    {CuePreset::soft, CueSound::stop, 48000, 5568},
      {CuePreset::warm, CueSound::start, 48000, 8400},    {CuePreset::warm, CueSound::stop, 48000, 6048},
      {CuePreset::classic, CueSound::start, 44100, 6174}, {CuePreset::classic, CueSound::stop, 44100, 6174},
      {CuePreset::soft, CueSound::start, 44100, 6395},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.preset) << "/" << int(c.sound) << " at " << c.rate);
    const auto cue = synthesize_cue(c.preset, c.sound, c.rate);
    EXPECT_EQ(cue.size(), c.length);
    // Starting from zero avoids the click that a sudden jump in level would make.
    EXPECT_EQ(cue.front(), 0.0f);
    EXPECT_EQ(cue, synthesize_cue(c.preset, c.sound, c.rate));  // nothing but the arguments matters
  }
}

TEST(CueSynthesis, ClassicStartPeaksAt20msAndEveryCueHasItsEnergy) {
  const auto reference = synthesize_cue(CuePreset::classic, CueSound::start, 48000);
  // The comparison uses magnitudes, so a negative crest counts as well. Index 960 at 48000 samples
  // per second is the 20 ms mark.
  const auto loudest = std::max_element(reference.begin(), reference.end(),
                                        [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_EQ(loudest - reference.begin(), 960);
  EXPECT_EQ(std::fabs(*loudest), 0.32f);
  const float e_ref = energy(reference);
  for (auto preset : {CuePreset::classic, CuePreset::soft, CuePreset::warm}) {
    for (auto sound : {CueSound::start, CueSound::stop}) {
      SCOPED_TRACE(::testing::Message() << int(preset) << "/" << int(sound));
      const auto cue = synthesize_cue(preset, sound, 48000);
      // All cues are matched to the energy of the classic start, with a tolerance relative to that
      // energy. Their peaks therefore differ, and the bounds below keep them between 0.18 and the
      // reference's own 0.32.
      EXPECT_NEAR(energy(cue), e_ref, e_ref * 1e-5f);
      float peak = 0.0f;
      for (float v : cue) peak = std::max(peak, std::fabs(v));
      EXPECT_GE(peak, 0.18f);
      EXPECT_LE(peak, 0.32f);
    }
  }
}

TEST(CuePreviews, TheBankHoldsTheSixCuesAs16BitClips) {
  const auto bank = get_cue_previews();
  // The size is 4 bytes for the rate, a 2-byte count for each of the six clips, and 2 bytes for
  // each of their 40416 samples: 4 + 12 + 80832 = 80848.
  ASSERT_EQ(bank.size(), 80848u);
  // Numbers in the bank are little-endian, so the low byte comes first whatever the byte order of
  // the machine.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bank[at] | (bank[at + 1] << 8)); };
  EXPECT_EQ(bank[0] | (bank[1] << 8) | (bank[2] << 16) | (bank[3] << 24), 48000);
  std::size_t at = 4;
  // The clips lie in the order classic, soft, warm, with start before stop in each. The position
  // moves past a count and its samples each time, so a wrong count also spoils the checks after
  // it.
  const std::size_t counts[] = {6720, 6720, 6960, 5568, 8400, 6048};
  for (std::size_t c : counts) {
    EXPECT_EQ(u16(at), c);
    at += 2 + 2 * c;
  }
  EXPECT_EQ(at, bank.size());
  // The classic start clip's crest: 0.32 becomes 10485.
  EXPECT_EQ(static_cast<std::int16_t>(u16(6 + 2 * 960)), 10485);
  // The scale is 32767: 0.32 gives 10485.44 and -1.0 gives -32767. Values beyond full scale are
  // clamped instead of wrapping, so -32768 is reached only from below -1.0, and a NaN becomes
  // silence.
  EXPECT_EQ(cue_sample_i16(0.32f), 10485);
  EXPECT_EQ(cue_sample_i16(-1.0f), -32767);
  EXPECT_EQ(cue_sample_i16(2.0f), 32767);
  EXPECT_EQ(cue_sample_i16(-2.0f), -32768);
  EXPECT_EQ(cue_sample_i16(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(CuePlayback, OnlyTheFirstTwoChannelsSoundAndSilenceFollowsTheCue) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    SampleFormat format;
  };
  const Case cases[] = {{"mono float", 1, SampleFormat::F32},
                        {"stereo 16-bit", 2, SampleFormat::I16},
                        {"six channels float", 6, SampleFormat::F32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioScope audio(one_output(44100, c.channels, c.format));
    ASSERT_TRUE(run_cue_player(platform::default_audio_host(), CuePreset::classic, CueSound::start).has_value());
    const auto outputs = platform::sim::Audio::outputs();
    ASSERT_EQ(outputs.size(), 1u);
    const auto& s = outputs[0].samples;
    const auto cue = synthesize_cue(CuePreset::classic, CueSound::start, 44100);
    ASSERT_GE(s.size() / c.channels, cue.size() + 1);  // 80 ms of margin outlasts the cue
    for (std::size_t f = 0; f < s.size() / c.channels; ++f) {
      // For 16-bit output the expected value takes the same conversion as the player's and is
      // compared as a float, which holds every 16-bit integer exactly. Past the end of the cue the
      // expected value is zero.
      const float want =
          f < cue.size() ? (c.format == SampleFormat::I16 ? float(cue_sample_i16(cue[f])) : cue[f]) : 0.0f;
      for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
        // Samples are interleaved, so with six channels frame 2 of channel 1 is at index 13.
        const float got = s[f * c.channels + ch];
        if (ch < 2) {
          ASSERT_EQ(got, want) << "frame " << f << " channel " << ch;
        } else {
          ASSERT_EQ(got, 0.0f) << "frame " << f << " channel " << ch;
        }
      }
    }
  }
}

TEST(CuePlayback, TheStreamIsReleasedTheCueLengthPlus80msAfterItStarted) {
  struct Case {
    CuePreset preset;
    CueSound sound;
    std::chrono::milliseconds after;
  };
  // The times are the cue's length plus 80 ms: 6720 samples at 48000 are 140 ms, giving 220, and
  // 8400 are 175 ms, giving 255.
  const Case cases[] = {{CuePreset::classic, CueSound::start, std::chrono::milliseconds(220)},
                        {CuePreset::warm, CueSound::start, std::chrono::milliseconds(255)}};
  for (const Case& c : cases) {
    AudioScope audio(one_output(48000, 2, SampleFormat::F32));
    // The test clock has to be in place before the cue starts, so that both threads sleep on it
    // and not on real time.
    testing::ClockScope<> clock;
    spawn_cue(c.preset, c.sound);
    // Advancing before both threads sleep would let a late one begin its wait after the jump, and
    // nothing would move the clock again to wake it.
    clock->wait_for_sleepers(2);  // the cue thread and the stream's thread
    clock->advance(c.after);
    ASSERT_TRUE(platform::sim::Audio::wait_outputs_released(1));
    const auto out = platform::sim::Audio::outputs().at(0);
    ASSERT_TRUE(out.started && out.released);
    // The times can be compared exactly, because the clock moves only by the single advance above.
    EXPECT_EQ(*out.released - *out.started, c.after);
  }
}

TEST(CuePlayback, FailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    std::optional<platform::sim::AudioScript> script;
    const char* logged;
  };
  auto i32 = one_output(48000, 2, SampleFormat::I32);
  auto unreadable = one_output(48000, 2, SampleFormat::F32);
  unreadable.devices[0].config.reset();
  unreadable.devices[0].config_error = "Device does not support output";
  auto refusing = one_output(48000, 2, SampleFormat::F32);
  refusing.devices[0].stream.build_error = "stream cannot be built";
  // A rate of zero is turned down with the same message as an unsupported sample format.
  auto zero_rate = one_output(0, 2, SampleFormat::F32);
  const Case cases[] = {
      {"no output device", platform::sim::AudioScript{}, "error=Audio capture failed: no output device"},
      {"a 32-bit integer output", i32, "error=Audio capture failed: unsupported output format"},
      {"no default configuration", unreadable, "error=Audio capture failed: Device does not support output"},
      {"a stream that cannot be built", refusing, "error=Audio capture failed: stream cannot be built"},
      {"a device without a rate", zero_rate, "error=Audio capture failed: unsupported output format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioScope audio(*c.script);
    testing::LogCapture log;
    // The thread's body is called directly on this thread, so the log is complete when it returns.
    // It returns nothing, which leaves the warning as the only sign of a failure.
    cue_thread_main(CuePreset::soft, CueSound::stop);
    EXPECT_TRUE(log.contains(std::string("WARN murmia_lib::audio::cue dictation cue failed ") + c.logged))
        << ::testing::PrintToString(log.lines());
  }
}

TEST(CuePlayback, AStreamErrorIsLoggedAndTheCuePlaysOn) {
  auto script = one_output(48000, 2, SampleFormat::F32);
  AudioScope audio(script);
  testing::LogCapture log;
  // The output stream's thread reports through the error callback when its data callback fails; here the
  // callback is the cue's own, so the error is provoked by removing the device under the running stream.
  std::thread remover([] {
    // The player holds the stream for 220 ms, 140 for the cue and 80 of margin, so a removal after
    // 30 ms falls while the cue is playing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    platform::sim::Audio::remove_device("{out}");
  });
  // Losing the device during playback does not count as a failure of the player: it still returns
  // success, and the error goes only to the log.
  ASSERT_TRUE(run_cue_player(platform::default_audio_host(), CuePreset::classic, CueSound::stop).has_value());
  remover.join();
  EXPECT_TRUE(log.contains("WARN murmia_lib::audio::cue cue stream error="));
  const auto out = platform::sim::Audio::outputs().at(0);
  ASSERT_TRUE(out.started && out.released);
  // Released the cue's length and its 80 ms after the start, not at the error 30 ms in: the bound leaves the 2 ms
  // by which the system's timer and the clock that stamps the stream can differ (seen under Wine).
  EXPECT_GE(*out.released - *out.started, std::chrono::milliseconds(218));
}

}  // namespace
}  // namespace murmia::audio
