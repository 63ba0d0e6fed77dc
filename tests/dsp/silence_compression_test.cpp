/*
 * Feeds synthetic recordings with known pause lengths to the silence compressor and compares the
 * result sample by sample. The helpers lay out stretches of sine and of near-silence, so a test
 * can work out the output length and the cut positions by hand. The table tests give one input per
 * case. The last test runs the same cut through the WAV writer and reads the file back.
 */
#include "dsp/silence_compression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "audio/wav_file.h"
#include "support/temp_dir.h"

namespace murmia::dsp {
namespace {

// A quiet level the frame rule counts as silent (mean square 2.5e-7, peak 0.0005), so fades on it are visible.
constexpr float hush = 0.0005f;

// A 0.3 sine of about 126 samples per period, so near-zero values last a few samples at a time and
// never form a pause. Phase starts at 0 in every piece.
std::vector<float> sound(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return s;
}

// Pieces of sound (positive length) and hush (negative length), at 16 kHz.
std::vector<float> build(std::initializer_list<long> pieces) {
  std::vector<float> out;
  for (const long p : pieces) {
    if (p > 0) {
      const auto s = sound(static_cast<std::size_t>(p));
      out.insert(out.end(), s.begin(), s.end());
    } else {
      out.insert(out.end(), static_cast<std::size_t>(-p), hush);
    }
  }
  return out;
}

// Fixes the order of the checks: 5001 ms with rate 0 and a NaN still reports the pause error, and
// both kinds of error are reported even with compression disabled. The limits 500 and 5000 are
// themselves accepted.
TEST(CompressSilence, RetainedPauseAndInputAreChecked) {
  const std::vector<float> some(1600, 0.1f);
  struct Case {
    std::uint32_t max_pause_ms;
    bool enabled;
    std::uint32_t rate;
    bool with_nan;
    std::optional<AppError> error;
  };
  const AppError pause_error = validation_failed("retained pause must be 500-5000ms");
  const AppError input_error(ErrorKind::AudioProcessingFailed, "invalid STT audio input");
  const Case cases[] = {
      {499, true, 16000, false, pause_error},  {5001, true, 16000, false, pause_error},
      {499, false, 16000, false, pause_error}, {5001, false, 0, true, pause_error},
      {500, true, 16000, false, std::nullopt}, {5000, true, 16000, false, std::nullopt},
      {2000, true, 0, false, input_error},     {2000, false, 48000, true, input_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_pause_ms << " ms, rate " << c.rate);
    auto in = some;
    // One bad sample among 1600 is enough to refuse the whole input.
    if (c.with_nan) in[5] = std::numeric_limits<float>::quiet_NaN();
    auto r = compress_silence(in, c.rate, c.max_pause_ms, c.enabled);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(CompressSilence, ConvertsTo16kHz) {
  const auto in = build({-3000, 5000, -40000, 5000});
  // Disabled means the 40000-sample pause, long enough to be cut otherwise, comes back exactly as
  // it was.
  EXPECT_EQ(compress_silence(in, 16000, 2000, false).value(), in);
  EXPECT_EQ(compress_silence(std::vector<float>(48000, 0.1f), 48000, 2000, true).value().size(), 16000u);
  EXPECT_TRUE(compress_silence({}, 48000, 2000, true).value().empty());
}

// A cut keeps half of the retained pause on either side of the junction. For the 5 s case at 500
// ms, 8000 samples stay: length 16000 + 8000 + 16000 = 40000, junction at 16000 + 4000 = 20000. In
// the mid-frame case 40080 counts as 40000 and the odd 80 samples survive, giving 64080.
TEST(CompressSilence, CutsLongPausesToTheRetainedPause) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint32_t max_pause_ms;
    std::size_t length;
    // Output indexes of the first sample after each cut; empty means the output must equal the
    // input.
    std::vector<std::size_t> junctions;
  };
  const Case cases[] = {
      {"2.49 s pause stays", build({16000, -39840, 16000}), 2000, 71840, {}},
      {"2.5 s pause becomes 2 s", build({16000, -40000, 16000}), 2000, 64000, {32000}},
      {"5 s pause, 0.5 s kept", build({16000, -80000, 16000}), 500, 40000, {20000}},
      {"two pauses", build({1600, -48000, 1600, -100000, 1600}), 2000, 68800, {17600, 51200}},
      {"leading 5 s", build({-80000, 16000}), 2000, 48000, {16000}},
      {"trailing 5 s", build({16000, -80000}), 2000, 48000, {32000}},
      {"pause ending mid-frame is measured by whole frames", build({16000, -40080, 16000}), 2000, 64080, {32000}},
      {"no silence", build({50000}), 2000, 50000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = compress_silence(c.in, 16000, c.max_pause_ms, true);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), c.length);
    if (c.junctions.empty()) {
      EXPECT_EQ(*out, c.in);
      continue;
    }
    for (const std::size_t j : c.junctions) {
      SCOPED_TRACE(j);
      // Zero at the junction, rising by 1/80 per sample away from it on both sides.
      for (std::size_t i = 0; i < 80; ++i) {
        const float g = static_cast<float>(i) / 80.0f;
        ASSERT_EQ((*out)[j + i], hush * g) << "after +" << i;
        ASSERT_EQ((*out)[j - 1 - i], hush * g) << "before -" << i;
      }
      // The fade ends after exactly 80 samples a side, 5 ms at 16 kHz; the next sample out is back
      // at full level.
      EXPECT_EQ((*out)[j + 80], hush);
      EXPECT_EQ((*out)[j - 81], hush);
    }
  }
}

TEST(CompressSilence, KeptSoundIsUntouchedAroundACut) {
  const auto in = build({16000, -40000, 16000});
  const auto out = compress_silence(in, 16000, 2000, true).value();
  // Sound before the pause, the first half of the retained pause, then the end of the pause and the sound after.
  for (std::size_t i = 0; i < 16000; ++i) ASSERT_EQ(out[i], in[i]);
  // Compared from the end, because the cut moves everything after it 8000 samples earlier.
  for (std::size_t i = 0; i < 16000; ++i) ASSERT_EQ(out[64000 - 1 - i], in[in.size() - 1 - i]);
}

TEST(PrepareSttWav, WritesTheUploadCopyBesideTheRecording) {
  murmia::testing::TempDir dir;
  EXPECT_EQ(upload_wav_path("/a/X.processed.wav"), "/a/X.processed.stt.wav");
  EXPECT_EQ(upload_wav_path("/a/X.wav"), "/a/X.stt.wav");

  const auto recording = dir / "r.processed.wav";
  auto path = prepare_stt_wav({}, 48000, recording, 2000, true);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir / "r.processed.stt.wav");
  // An empty recording still produces a valid file: 44 bytes is a WAV header with no samples.
  EXPECT_EQ(std::filesystem::file_size(*path), 44u);

  const auto in = build({16000, -40000, 16000});
  // Same recording path as before, so this also shows that an existing upload copy is replaced.
  path = prepare_stt_wav(in, 16000, recording, 2000, true);
  ASSERT_TRUE(path.has_value());
  auto back = audio::read_capture_wav(*path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sample_rate, 16000u);
  EXPECT_EQ(back->samples.size(), 64000u);
  // No temporary file may remain beside the finished copy.
  EXPECT_FALSE(std::filesystem::exists(dir / "r.processed.stt.wav.tmp"));

  EXPECT_EQ(prepare_stt_wav(in, 16000, recording, 100, true).error(),
            validation_failed("retained pause must be 500-5000ms"));
}

}  // namespace
}  // namespace murmia::dsp
