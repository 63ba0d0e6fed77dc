// The dictation's audio work done while it records must leave the same bytes as the work done after the stop:
// the processed file and the upload file of a recording fed in blocks equal those the whole-buffer chain, the
// 16 kHz conversion and the silence compression write for the same samples, for every built-in preset and for
// blocks that split the suppressor's frames, the resampler's chunks and the silence frames anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/resample/resampler.h"
#include "audio/wav_file.h"
#include "dsp/dictation_dsp_task.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "support/fault_fs_scope.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace murmia::dsp {
namespace {

using murmia::testing::LogCapture;
using murmia::testing::read_file;
using murmia::testing::TempDir;

constexpr std::uint32_t stream_rate = 48000;

// Speech-like bursts over hiss with pauses of several lengths (one short of every cut, long ones that are cut
// at every retained pause), a burst loud enough for the limiter and a long silent tail that is cut too. The
// values are those a recording holds: 16-bit samples read back as floats.
std::vector<float> recording(double seconds = 17.0) {
  std::vector<float> s(static_cast<std::size_t>(seconds * stream_rate));
  std::uint32_t seed = 987654321u;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
  };
  auto pause = [](double t) {
    return (t >= 1.0 && t < 1.9) || (t >= 2.6 && t < 6.4) || (t >= 7.0 && t < 8.2) || t >= 10.5;
  };
  double phase = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / stream_rate;
    float v = (pause(t) ? 0.00002f : 0.004f) * noise();
    if (!pause(t)) {
      const double f0 = 130.0 + 35.0 * std::sin(2.0 * 3.141592653589793 * 0.9 * t);
      phase += f0 / stream_rate;
      const double syllable = std::pow(std::sin(3.141592653589793 * 5.0 * t), 2.0);
      double voiced = 0;
      for (int k = 1; k <= 10; ++k) voiced += std::sin(2.0 * 3.141592653589793 * k * phase) / k;
      const double loud = t >= 9.0 && t < 9.3 ? 2.5 : 0.3;
      v += static_cast<float>(loud * syllable * voiced);
    }
    s[i] = audio::pcm16_to_float(audio::float_to_pcm16(v));
  }
  return s;
}

settings::DspPreset every_stream_stage_on() {
  auto p = settings::builtin_stt_optimized_preset();
  for (auto& slot : p.order) slot.enabled = true;
  p.rnnoise_mix = 1.0f;
  return p;
}

settings::DspPreset noise_first_half_mix() {
  auto p = settings::builtin_stt_optimized_preset();
  std::rotate(p.order.begin(), p.order.begin() + 1, p.order.begin() + 2);  // the noise stage before the high-pass
  p.rnnoise_mix = 0.5f;
  return p;
}

// Block patterns: fixed sizes that fall on and beside the 480-sample frames, the 1024-sample resampler chunks
// and the 3 x 160 samples of a silence frame, one sample at a time for a stretch, and sizes that keep changing.
struct Blocks {
  const char* name;
  std::vector<std::size_t> sizes;  // repeated until the recording is used up
};

std::vector<Blocks> block_patterns() {
  return {
      {"whole recording", {1u << 30}},
      {"1", {1}},
      {"479", {479}},
      {"480", {480}},
      {"481", {481}},
      {"1023", {1023}},
      {"3072", {3072}},
      {"capture-like 768 and 512", {768, 512, 768, 256}},
      {"ragged", {1, 2, 479, 961, 13, 4800, 7, 1440, 3, 20000, 97}},
  };
}

struct Outcome {
  std::string processed;
  std::string upload;
};

Outcome offline(const settings::DspPreset& preset, const std::vector<float>& raw, std::uint32_t pause_ms,
                bool compress, const TempDir& dir) {
  const auto processed_path = dir / "offline.processed.wav";
  auto filtered = run_dictation_dsp_task({preset, raw, processed_path});
  EXPECT_TRUE(filtered.has_value());
  if (!filtered) return {};
  auto upload = prepare_stt_wav(*filtered, stream_rate, processed_path, pause_ms, compress);
  EXPECT_TRUE(upload.has_value());
  if (!upload) return {};
  return {read_file(processed_path), read_file(*upload)};
}

Outcome streamed(const settings::DspPreset& preset, const std::vector<float>& raw, std::uint32_t pause_ms,
                 bool compress, const Blocks& blocks, const TempDir& dir) {
  const auto processed_path = dir / "streamed.processed.wav";
  auto stream = DictationStream::create(preset, pause_ms, compress, processed_path);
  EXPECT_TRUE(stream.has_value());
  if (!stream) return {};
  std::size_t at = 0;
  for (std::size_t k = 0; at < raw.size(); ++k) {
    const std::size_t n = std::min(blocks.sizes[k % blocks.sizes.size()], raw.size() - at);
    auto pushed = stream->push(std::span<const float>(raw).subspan(at, n));
    EXPECT_TRUE(pushed.has_value());
    if (!pushed) return {};
    at += n;
  }
  auto finished = stream->finish();
  EXPECT_TRUE(finished.has_value());
  if (!finished) return {};
  EXPECT_EQ(stream->raw_samples(), raw.size());
  return {read_file(stream->processed_temporary()), read_file(stream->upload_temporary())};
}

TEST(DictationStream, StreamedFilesEqualTheWholeBufferFilesForEveryPresetAndBlockSplit) {
  LogCapture logs;
  TempDir dir;
  const std::vector<float> raw = recording();

  struct PresetCase {
    const char* name;
    settings::DspPreset preset;
  };
  const std::vector<PresetCase> presets = {
      {"stt-optimized", settings::builtin_stt_optimized_preset()},
      {"stt-fast", settings::builtin_stt_fast_preset()},
      {"every stage, fully suppressed", every_stream_stage_on()},
      {"noise stage first, half mix", noise_first_half_mix()},
  };
  struct SilenceCase {
    std::uint32_t pause_ms;
    bool enabled;
  };
  // Every preset with the default compression, and the default preset with every other retained pause.
  std::vector<std::pair<PresetCase, SilenceCase>> cases;
  for (const PresetCase& p : presets) cases.push_back({p, {2000, true}});
  for (const SilenceCase sc : {SilenceCase{500, true}, SilenceCase{5000, true}, SilenceCase{2000, false}}) {
    cases.push_back({presets.front(), sc});
  }

  for (const auto& [p, sc] : cases) {
    {
      const Outcome want = offline(p.preset, raw, sc.pause_ms, sc.enabled, dir);
      ASSERT_GT(want.processed.size(), 44u);
      ASSERT_GT(want.upload.size(), 44u);
      for (const Blocks& b : block_patterns()) {
        SCOPED_TRACE(std::string(p.name) + ", pause " + std::to_string(sc.pause_ms) +
                     (sc.enabled ? " compressed" : " uncompressed") + ", blocks " + b.name);
        const Outcome got = streamed(p.preset, raw, sc.pause_ms, sc.enabled, b, dir);
        EXPECT_TRUE(got.processed == want.processed) << "processed file differs";
        EXPECT_TRUE(got.upload == want.upload) << "upload file differs";
      }
    }
  }
}

// The cuts really happen in the fixture, at each retained pause, so the table covers the compression's fades and
// its held-back pauses; and the recording's edges: a stream shorter than one suppressor frame, one ending inside
// a silence frame, one that is a single pause.
TEST(DictationStream, CutsHappenAndShortOrSilentRecordingsMatchToo) {
  LogCapture logs;
  TempDir dir;
  const std::vector<float> raw = recording();
  const auto preset = settings::builtin_stt_optimized_preset();
  const Outcome kept = offline(preset, raw, 2000, false, dir);
  for (const std::uint32_t pause : {500u, 2000u, 5000u}) {
    const Outcome cut = offline(preset, raw, pause, true, dir);
    EXPECT_LT(cut.upload.size(), kept.upload.size()) << pause;
  }

  std::vector<std::vector<float>> edges = {
      std::vector<float>(raw.begin(), raw.begin() + 1),
      std::vector<float>(raw.begin(), raw.begin() + 300),
      std::vector<float>(raw.begin(), raw.begin() + 481),
      std::vector<float>(raw.begin(), raw.begin() + 48000 + 77),
      std::vector<float>(5 * stream_rate, 0.0f),
      std::vector<float>(raw.begin() + static_cast<std::ptrdiff_t>(10.6 * stream_rate), raw.end()),
  };
  for (std::size_t e = 0; e < edges.size(); ++e) {
    for (const Blocks& b : {Blocks{"whole", {1u << 30}}, Blocks{"7", {7}}, Blocks{"ragged", {481, 1, 1024, 159}}}) {
      SCOPED_TRACE("edge " + std::to_string(e) + ", blocks " + b.name);
      const Outcome want = offline(preset, edges[e], 500, true, dir);
      const Outcome got = streamed(preset, edges[e], 500, true, b, dir);
      EXPECT_TRUE(got.processed == want.processed);
      EXPECT_TRUE(got.upload == want.upload);
    }
  }
}

// The 16 kHz conversion alone, against resample_audio, at rates that do not divide evenly as well.
TEST(ResampleStream, PiecesGiveTheWholeBufferValues) {
  const std::vector<float> raw = recording(1.3);
  for (const auto& [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {48000, 16000}, {44100, 16000}, {16000, 48000}, {48000, 48000}}) {
    const std::vector<float> want = audio::resample_audio(raw, in, out);
    for (const std::size_t block : {std::size_t{1}, std::size_t{1000}, std::size_t{1024}, std::size_t{5000}}) {
      SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out) + ", blocks of " + std::to_string(block));
      auto stream = audio::ResampleStream::create(in, out);
      ASSERT_TRUE(stream.has_value());
      std::vector<float> got;
      for (std::size_t at = 0; at < raw.size(); at += block) {
        stream->push(std::span<const float>(raw).subspan(at, std::min(block, raw.size() - at)), got);
      }
      ASSERT_TRUE(stream->finish(got).has_value());
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(),
                             [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }));
    }
  }
}

TEST(DictationStream, RefusesWhatTheWholeBufferPassWouldRefuse) {
  TempDir dir;
  auto bad_pause = DictationStream::create(settings::builtin_stt_optimized_preset(), 499, true, dir / "a.processed.wav");
  EXPECT_FALSE(bad_pause.has_value());
  auto preset = settings::builtin_stt_optimized_preset();
  preset.high_pass.cutoff_hz = 0.0f;
  EXPECT_FALSE(DictationStream::create(preset, 2000, true, dir / "b.processed.wav").has_value());

  // Non-finite samples after a stage fail the stream as they fail the chain.
  auto loud = settings::builtin_stt_fast_preset();
  loud.gain.db = 1.0e6f;
  loud.order.pop_back();  // no limiter to tame it
  auto stream = DictationStream::create(loud, 2000, true, dir / "c.processed.wav");
  ASSERT_TRUE(stream.has_value());
  const std::vector<float> block(1000, 0.5f);
  EXPECT_FALSE(stream->push(block).has_value());
}

// The processed file reaches the disk while the recording runs, every few seconds of input, and once more at the
// end; the upload copy never does (it is read back at once and removed). A flush that fails fails the stream as a
// failed write does.
TEST(DictationStream, TheProcessedFileIsFlushedAsTheRecordingRuns) {
  TempDir dir;
  const auto processed = dir / "d.processed.wav";
  const std::string processed_temporary = audio::wav_temporary_path(processed).string();
  auto syncs = [](murmia::testing::FaultFsScope& fs, const std::string& path) {
    const auto calls = fs->log();
    return std::count(calls.begin(), calls.end(), "sync " + path);
  };
  const std::vector<float> block(768, 0.1f);
  const std::uint64_t seconds = 12;
  {
    murmia::testing::FaultFsScope fs;
    auto stream = DictationStream::create(settings::builtin_stt_optimized_preset(), 2000, true, processed);
    ASSERT_TRUE(stream.has_value());
    for (std::uint64_t at = 0; at < seconds * 48000; at += block.size()) ASSERT_TRUE(stream->push(block).has_value());
    EXPECT_EQ(syncs(fs, processed_temporary), static_cast<long>(seconds * 48000 / audio::recording_sync_samples));
    ASSERT_TRUE(stream->finish().has_value());
    EXPECT_EQ(syncs(fs, processed_temporary), static_cast<long>(seconds * 48000 / audio::recording_sync_samples) + 1);
    EXPECT_EQ(syncs(fs, audio::wav_temporary_path(stream->upload_path()).string()), 0);
  }
  {
    murmia::testing::FaultFsScope fs;
    fs->add_rule({platform::FsOp::sync, "*d.processed.wav.tmp", 1, false, 5, std::nullopt});
    auto stream = DictationStream::create(settings::builtin_stt_optimized_preset(), 2000, true, processed);
    ASSERT_TRUE(stream.has_value());
    bool failed = false;
    for (std::uint64_t at = 0; at < seconds * 48000 && !failed; at += block.size()) {
      auto pushed = stream->push(block);
      if (!pushed) {
        failed = true;
        EXPECT_EQ(pushed.error(), storage_failed("Input/output error (os error 5)"));
        EXPECT_EQ(stream->raw_samples(), audio::recording_sync_samples / block.size() * block.size() + block.size());
      }
    }
    EXPECT_TRUE(failed);
  }
}

}  // namespace
}  // namespace murmia::dsp
