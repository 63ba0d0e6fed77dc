/*
 * Checks sample-rate conversion in three layers: the whole-buffer resample_audio, the chunked
 * SincResampler underneath, and the streaming CaptureResampler, which converts to 48 kHz.
 * Synthetic tones, impulses and steps go in, and the length, level, position or exact bits of what
 * comes out are compared with computed or pinned values. A capture stream takes batches until it
 * is flushed; the flush delivers the samples still held back, and later batches are refused.
 * Streaming and whole-buffer conversion have to agree, so the tests tie the layers to each other
 * as well as to numbers.
 */
#include "audio/resample/resampler.h"
#include "audio/resample/sinc_resampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "support/signal.h"
#include "support/temp_dir.h"

namespace murmia::audio {
namespace {

using murmia::testing::amplitude_at;

std::vector<float> tone(double hz, double rate, std::size_t n, double amplitude = 0.5) {
  return murmia::testing::sine_wave(hz, rate, n, amplitude);
}

// Root mean square over [from, to). The range must not be empty, since its length is the divisor.
double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double acc = 0;
  for (std::size_t i = from; i < to; ++i) acc += static_cast<double>(s[i]) * s[i];
  return std::sqrt(acc / static_cast<double>(to - from));
}

std::size_t expected_length(std::size_t n, std::uint32_t in, std::uint32_t out) {
  // Rounds to the nearest sample with a floor of one: 1000 samples from 48 to 16 kHz give 333.33,
  // so 333, while a single sample gives 0.33, which rounds to 0 and is raised to 1. The floor also
  // turns an empty input into 1, so this does not describe empty buffers.
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::round(static_cast<double>(n) * out / in)));
}

TEST(ResampleAudio, OutputLengths) {
  struct Case {
    std::size_t n;
    std::uint32_t in, out;
    std::size_t length;
  };
  // Covers the special answers (empty input, equal rates, an input rate of 0) and roundings in
  // both directions: 8 samples from 44.1 to 48 kHz are 8.71 and become 9, while 1000 from 48 to 16
  // kHz are 333.33 and become 333.
  const Case cases[] = {
      {0, 48000, 16000, 0},  {5, 48000, 48000, 5},         {5, 0, 16000, 5},          {48000, 48000, 16000, 16000},
      {1, 44100, 16000, 1},  {44100, 44100, 48000, 48000}, {1, 48000, 16000, 1},      {2, 48000, 16000, 1},
      {7, 16000, 48000, 21}, {1000, 48000, 16000, 333},    {1001, 48000, 16000, 334}, {12345, 44100, 16000, 4479},
      {8, 44100, 48000, 9},  {2049, 22050, 16000, 1487},   {100, 8000, 48000, 600},   {3, 96000, 16000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " samples " << c.in << " -> " << c.out);
    // A tone at rate 0 has no meaning, so that case borrows rate 1; the samples just need to come
    // back unchanged.
    const auto in = tone(440, c.in == 0 ? 1 : c.in, c.n);
    const auto out = resample_audio(in, c.in, c.out);
    EXPECT_EQ(out.size(), c.length);
    if (c.n > 0) {
      // Holds the table's own lengths against the formula, so a mistyped row shows up too. Empty
      // input is left out because the formula would answer 1.
      EXPECT_EQ(c.in == 0 || c.in == c.out ? c.n : expected_length(c.n, c.in, c.out), c.length);
    }
    if (c.in == 0 || c.in == c.out) {
      EXPECT_EQ(out, in);
    }
  }
}

TEST(ResampleAudio, PassbandIsFlatAndAliasesAreRejected) {
  struct Case {
    std::uint32_t in, out;
    double hz;
    double min_db, max_db;
  };
  const Case cases[] = {
      {48000, 16000, 100, -0.05, 0.05},
      {48000, 16000, 1000, -0.05, 0.05},
      {48000, 16000, 6000, -0.1, 0.1},
      {44100, 48000, 1000, -0.05, 0.05},
      {44100, 48000, 15000, -0.1, 0.1},
      // The short kernel rolls off just below the 0.95 cutoff.
      {48000, 16000, 7000, -2.0, -0.5},
      {44100, 48000, 20000, -1.0, -0.1},
      // Above the output's Nyquist frequency: would fold back into the band without the filter.
      {48000, 16000, 9500, -200, -50},
      {48000, 16000, 12000, -200, -90},
      {48000, 16000, 20000, -200, -90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz " << c.in << " -> " << c.out);
    const std::size_t n = c.in;  // one second
    const auto out = resample_audio(tone(c.hz, c.in, n, 0.5), c.in, c.out);
    // The middle half is measured, away from both ends where the filter reaches into the silence
    // around the signal.
    const std::size_t a = out.size() / 4, b = out.size() * 3 / 4;
    double level;
    // A tone below the output's Nyquist frequency is measured at its own frequency. One above it
    // can come back only at another frequency, so the energy of the whole band is taken.
    if (c.hz < c.out / 2.0) {
      level = amplitude_at(out, c.hz, c.out, a, b);
    } else {
      level = rms(out, a, b) * std::sqrt(2.0);  // whatever folded back, at any frequency
    }
    // Relative to the input amplitude of 0.5, which is 0 dB. The floor of 1e-12 avoids the
    // logarithm of zero and lands at about -234 dB, so an output of pure zeros still fails the
    // -200 dB lower bound.
    const double db = 20.0 * std::log10(std::max(level, 1e-12) / 0.5);
    EXPECT_GE(db, c.min_db);
    EXPECT_LE(db, c.max_db);
  }
}

TEST(ResampleAudio, DelayIsDiscardedSoAnImpulseStaysInPlace) {
  struct Case {
    std::uint32_t in, out;
    std::size_t at;
  };
  for (const Case c :
       {Case{48000, 16000, 3000}, Case{44100, 48000, 4410}, Case{16000, 48000, 777}, Case{44100, 16000, 10000}}) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    std::vector<float> in(c.in / 2, 0.0f);
    in[c.at] = 1.0f;
    const auto out = resample_audio(in, c.in, c.out);
    const auto peak = std::distance(out.begin(), std::max_element(out.begin(), out.end()));
    // The same moment counted in output samples: 3000 at 48 kHz is 1000 at 16 kHz. For 10000 at
    // 44.1 kHz it is 3628.1, between two samples, hence the tolerance of one.
    const double expected = static_cast<double>(c.at) * c.out / c.in;
    EXPECT_LE(std::abs(static_cast<double>(peak) - expected), 1.0);
  }
}

TEST(ResampleAudio, LinearFallbackServesRatiosTheFilterCannot) {
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, 0.5f};
  // 100 Hz to 16 kHz is beyond the windowed-sinc range.
  const auto out = resample_audio(in, 100, 16000);
  EXPECT_EQ(out, resample_linear(in, 100, 16000));
  // 4 * 16000 / 100 = 640 samples. Output 80 stands at input position 80 * 100 / 16000 = 0.5,
  // halfway between 0 and 1, and output 160 stands exactly on the second input.
  ASSERT_EQ(out.size(), 640u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[80], 0.5f);
  EXPECT_EQ(out[160], 1.0f);
  EXPECT_EQ(out[639], 0.5f);  // positions past the last input hold it
  EXPECT_EQ(resample_linear(std::vector<float>{0.25f}, 44100, 16000), std::vector<float>{0.25f});
}

// Feeds `total` frames in batches of varying size and flushes.
std::vector<float> run_capture(CaptureResampler& r, const std::vector<float>& input) {
  std::vector<float> out;
  // The sizes lie just below, at and above the 512-frame chunk, plus tiny and large ones, so
  // batches begin and end at many places within a chunk.
  const std::size_t sizes[] = {1, 511, 512, 513, 100, 4096, 7};
  std::size_t at = 0, k = 0;
  while (at < input.size()) {
    const std::size_t take = std::min(sizes[k++ % std::size(sizes)], input.size() - at);
    auto part = resampler_process_chunk(r, std::span<const float>(input).subspan(at, take));
    EXPECT_TRUE(part.has_value());
    out.insert(out.end(), part->begin(), part->end());
    at += take;
  }
  auto tail = flush_resampler(r);
  EXPECT_TRUE(tail.has_value());
  // Without the flushed tail the total would be short by whatever the filter delay and the last
  // partial chunk still held.
  out.insert(out.end(), tail->begin(), tail->end());
  return out;
}

// The resampler's output for a chunk size, all of the input fed through SincResampler directly.
std::vector<float> sinc_output(std::uint32_t in, std::uint32_t out, std::size_t chunk, const std::vector<float>& input) {
  auto r = SincResampler::create(in, out, chunk);
  EXPECT_TRUE(r.has_value());
  std::vector<float> result;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    // Each call appends to result. The last span may be shorter than a chunk, and the output then
    // covers a full one: with chunks of 1024, 9001 inputs count as 9216, which makes 3072 outputs
    // from 48 to 16 kHz.
    r->process_chunk(std::span<const float>(input).subspan(at, std::min(chunk, input.size() - at)), result);
  }
  return result;
}

// FNV-1a over the output's bits.
std::uint64_t bits_digest(const std::vector<float>& samples) {
  std::uint64_t h = 1469598103934665603ull;
  for (const float v : samples) {
    const auto b = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      // Bytes are taken from the value, lowest first, so the digest does not depend on the
      // machine's byte order.
      h ^= (b >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

TEST(SincResampler, TheOutputsBitsAreTheSameForEveryChunkSizeAndKeepTheirPinnedValues) {
  // Two tones and a step, so that every tap of the kernel meets something other than silence.
  std::vector<float> input = tone(440, 44100, 9001, 0.4);
  const auto high = tone(7100, 44100, 9001, 0.3);
  // The same samples serve every case; the case's input rate decides how they are read. The three
  // parts add up to at most 0.9 in size.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] += high[i] + (i > 4000 ? 0.2f : 0.0f);
  struct Case {
    std::uint32_t in;
    std::uint32_t out;
    std::size_t length;
    std::uint64_t digest;  // the bits as pinned when every output was worked out on its own
  };
  for (const Case c : {Case{48000, 16000, 3072, 0x804d9e389b7aa234ull}, Case{44100, 48000, 10032, 0x311e692c76a67b6full},
                       Case{22050, 16000, 6688, 0xcb87c270f45af88cull}, Case{16000, 48000, 27648, 0x74e7c0b53f2a9641ull}}) {
    SCOPED_TRACE(::testing::Message() << c.in << " to " << c.out);
    const auto whole = sinc_output(c.in, c.out, 1024, input);
    EXPECT_EQ(whole.size(), c.length);
    // A mismatch prints the new digest in hex, in the form the table uses. A change in the last
    // bit of one sample is enough to cause it.
    EXPECT_EQ(bits_digest(whole), c.digest) << std::hex << bits_digest(whole);
    // Outputs are worked out four at a time within a chunk: chunks of every size cut those groups differently.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{480}}) {
      SCOPED_TRACE(::testing::Message() << "chunks of " << chunk);
      const auto pieces = sinc_output(c.in, c.out, chunk, input);
      // A short last chunk is padded with zeros, so the longer run has a few more outputs of the silence after.
      const std::size_t common = std::min(pieces.size(), whole.size());
      // Makes sure the comparison below reaches every output that belongs to real input, so a run
      // that stops early cannot pass by being short.
      ASSERT_GE(common, static_cast<std::size_t>(std::ceil(static_cast<double>(input.size()) * c.out / c.in)));
      for (std::size_t i = 0; i < common; ++i) {
        // Compared as bits, so even 0.0 and -0.0 count as different.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(pieces[i]), std::bit_cast<std::uint32_t>(whole[i])) << i;
      }
    }
  }
}

TEST(CaptureResampler, DeliversTheExactTotalForEveryRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
  };
  for (const Case c : {Case{44100, 44100}, Case{44100, 1}, Case{16000, 16001}, Case{96000, 100000}, Case{8000, 3},
                       Case{22050, 511}, Case{32000, 512}}) {
    SCOPED_TRACE(::testing::Message() << c.frames << " at " << c.rate);
    auto r = CaptureResampler::create(c.rate);
    ASSERT_TRUE(r.has_value());
    const auto out = run_capture(*r, tone(1000, c.rate, c.frames));
    // The flush has to trim or fill to the exact total: 3 frames at 8 kHz become 18, and 511 at
    // 22.05 kHz become 1112.
    EXPECT_EQ(out.size(), expected_length(c.frames, c.rate, 48000));
    EXPECT_EQ(r->output_frames(), out.size());
    EXPECT_EQ(r->input_frames(), c.frames);
  }
}

TEST(CaptureResampler, MatchesTheWholeBufferResampler) {
  // Same filter, same delay: streaming and whole-buffer conversion agree sample for sample.
  const auto in = tone(3000, 44100, 30000);
  auto r = CaptureResampler::create(44100);
  ASSERT_TRUE(r.has_value());
  const auto streamed = run_capture(*r, in);
  const auto whole = resample_audio(in, 44100, 48000);
  // Equal lengths come first because the loop indexes both vectors by the length of one.
  ASSERT_EQ(streamed.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(streamed[i], whole[i], 1e-5f) << i;
}

TEST(CaptureResampler, PassThroughAndLifecycle) {
  EXPECT_EQ(CaptureResampler::create(0).error(),
            AppError(ErrorKind::AudioProcessingFailed, "invalid streaming sample rate"));

  auto same = CaptureResampler::create(48000);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->is_pass_through());
  const auto in = tone(440, 48000, 1000);
  EXPECT_EQ(resampler_process_chunk(*same, in).value(), in);
  // Pass-through holds nothing back, so its flush is empty, yet it still ends the stream.
  EXPECT_TRUE(flush_resampler(*same).value().empty());
  EXPECT_EQ(resampler_process_chunk(*same, in).error(),
            AppError(ErrorKind::AudioProcessingFailed, "resampler already finished"));

  auto idle = CaptureResampler::create(44100);
  ASSERT_TRUE(idle.has_value());
  // The one-sample minimum applies to real input; a stream that got none delivers none.
  EXPECT_TRUE(flush_resampler(*idle).value().empty());  // no input at all

  auto used = CaptureResampler::create(44100);
  ASSERT_TRUE(used.has_value());
  ASSERT_TRUE(resampler_process_chunk(*used, in).has_value());
  EXPECT_FALSE(flush_resampler(*used).value().empty());
  EXPECT_TRUE(flush_resampler(*used).value().empty());  // a second flush answers nothing
  EXPECT_EQ(resampler_process_chunk(*used, in).error(),
            AppError(ErrorKind::AudioProcessingFailed, "resampler already finished"));
}

TEST(CaptureResampler, FeedWaitsForAWholeChunkThenTakesEverything) {
  murmia::testing::TempDir dir;
  auto writer = CaptureWavWriter::create(dir / "c.wav.tmp");
  ASSERT_TRUE(writer.has_value());
  auto r = CaptureResampler::create(48000);
  ASSERT_TRUE(r.has_value());
  std::uint64_t frames = 0;

  std::vector<float> pending(511, 0.1f);
  // 511 samples are one short of a chunk: nothing is taken or counted, and false says the frame
  // limit is not reached.
  EXPECT_FALSE(feed_resampler(pending, *r, *writer, frames).value());
  EXPECT_EQ(pending.size(), 511u);
  EXPECT_EQ(frames, 0u);

  pending.push_back(0.1f);
  pending.push_back(0.1f);
  // With 513 waiting, the whole batch goes, not just the first 512, so no single sample stays
  // behind.
  EXPECT_FALSE(feed_resampler(pending, *r, *writer, frames).value());
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(frames, 513u);

  // Close to the limit the batch is cut and the limit is reported.
  frames = capture_frame_limit - 100;
  pending.assign(600, 0.1f);
  // 600 samples are offered with room for 100. The counter stops exactly at the limit, and true
  // tells the caller to stop.
  EXPECT_TRUE(feed_resampler(pending, *r, *writer, frames).value());
  EXPECT_EQ(frames, capture_frame_limit);
}

}  // namespace
}  // namespace murmia::audio
