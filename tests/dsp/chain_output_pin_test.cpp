// Pins the dictation's audio output bit for bit: a recording read from a WAV file goes through the filter chain
// into ".processed.wav" and on into the 16 kHz upload copy, and the filtered samples and both files' bytes must
// hash to the values recorded here. A faster chain, resampler or writer has to keep every one of them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/wav_file.h"
#include "dsp/dictation_dsp_task.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace murmia::dsp {
namespace {

using murmia::testing::LogCapture;
using murmia::testing::TempDir;

constexpr std::uint32_t rate = 48000;

std::uint64_t fnv1a(const unsigned char* data, std::size_t n, std::uint64_t h = 14695981039346656037ull) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::uint64_t hash_samples(const std::vector<float>& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (const float x : s) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const unsigned char b[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    h = fnv1a(b, 4, h);
  }
  return h;
}

std::uint64_t hash_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return fnv1a(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Four seconds that give every stage work: voiced syllables with a moving pitch over hiss, a pause long enough
// for the upload copy to be cut, a burst that drives the limiter, and a quiet tail. Integer noise keeps it the
// same on every standard library.
std::vector<float> speech_like() {
  std::vector<float> s(4 * rate);
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
  };
  double phase = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const bool pause = t >= 1.2 && t < 3.0;
    float v = (pause ? 0.0002f : 0.004f) * noise();
    if (!pause && t < 3.6) {
      const double f0 = 120.0 + 40.0 * std::sin(2.0 * 3.141592653589793 * 0.7 * t);
      phase += f0 / rate;
      const double syllable = std::pow(std::sin(3.141592653589793 * 4.0 * t), 2.0);
      double voiced = 0;
      for (int k = 1; k <= 12; ++k) voiced += std::sin(2.0 * 3.141592653589793 * k * phase) / k;
      const double loud = t >= 3.2 && t < 3.4 ? 2.5 : 0.25;
      v += static_cast<float>(loud * syllable * voiced);
    }
    s[i] = std::clamp(v, -1.0f, 1.0f);
  }
  return s;
}

settings::DspPreset every_stage_on() {
  auto p = builtin_stt_optimized_preset();
  for (auto& slot : p.order) slot.enabled = true;
  p.rnnoise_mix = 1.0f;
  return p;
}

struct PinCase {
  const char* name;
  settings::DspPreset preset;
  std::uint64_t samples;
  std::uint64_t processed_file;
  std::uint64_t upload_file;
};

TEST(ChainOutputPin, FilteredSamplesAndBothFilesKeepTheirBits) {
  LogCapture logs;
  TempDir dir;
  const auto raw_path = dir / "rec.raw.wav";
  ASSERT_TRUE(audio::write_wav_file(raw_path, rate, speech_like()).has_value());
  auto raw = audio::read_capture_wav(raw_path);
  ASSERT_TRUE(raw.has_value()) << raw.error().detail();

  const std::vector<PinCase> cases = {
      {"stt-optimized", builtin_stt_optimized_preset(), 0x19fdac26d2ca865aull, 0xe3ee2f8d11af1363ull,
       0x86080ac860bcd986ull},
      {"stt-fast", settings::builtin_stt_fast_preset(), 0xc1dd9cdfe9a02024ull, 0xecf7a36f5ec86c98ull,
       0x2000cc2a8b667b8dull},
      {"every stage, fully suppressed", every_stage_on(), 0xe1ad683c3b55fca9ull, 0xa5d540e6fa38f785ull,
       0x876b4d56b4304a09ull},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processed_path = dir / "rec.processed.wav";
    auto filtered = run_dictation_dsp_task({c.preset, raw->samples, processed_path});
    ASSERT_TRUE(filtered.has_value()) << filtered.error().detail();
    ASSERT_EQ(filtered->size(), raw->samples.size());
    auto upload = prepare_stt_wav(*filtered, rate, processed_path, 500, true);
    ASSERT_TRUE(upload.has_value()) << upload.error().detail();

    EXPECT_EQ(hash_samples(*filtered), c.samples);
    EXPECT_EQ(hash_file(processed_path), c.processed_file);
    EXPECT_EQ(hash_file(*upload), c.upload_file);
    // The cut really happened, so the pin covers the silence compression as well.
    EXPECT_LT(audio::read_capture_wav(*upload)->samples.size(), raw->samples.size() / 3);
  }
}

}  // namespace
}  // namespace murmia::dsp
