/*
 * Tests the audio filter chain at 48 kHz, from preset checks through the single stages to the
 * level metrics. Most tests take the built-in preset, switch on just the stages under study and
 * compare the output with values worked out from the stage's formula. Samples normally pass
 * through run_dsp_chain, which builds a chain and runs it in one go. Tests of carried state or
 * metrics build the chain themselves, and one feeds ChainStream in blocks to compare it with the
 * whole-buffer result.
 */
#include "dsp/filter_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "support/signal.h"

namespace murmia::dsp {
namespace {

using settings::DspPreset;
using settings::FilterKind;
using settings::FilterSlot;

// Reading error() is valid only when the build failed, so callers must assert that first.
const AppError& error_of(const std::expected<FilterChain, AppError>& r) { return r.error(); }

AppError processing(const char* detail) { return AppError(ErrorKind::AudioProcessingFailed, detail); }

// The built-in preset with only the named kinds enabled, in its usual order.
DspPreset only(std::initializer_list<FilterKind> kinds) {
  // Only the enabled flags change, so stage order and parameters stay those of the built-in
  // preset, and the expected numbers below depend on them.
  DspPreset p = builtin_stt_optimized_preset();
  for (FilterSlot& s : p.order) s.enabled = std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end();
  return p;
}

using murmia::testing::amplitude_at;

// The chain runs at 48 kHz.
constexpr double chain_rate = 48000;

std::vector<float> sine(double hz, std::size_t n, double amplitude) {
  return murmia::testing::sine_wave(hz, chain_rate, n, amplitude);
}

// ASSERT macros need a void function, so a failed run is recorded with EXPECT and gives back an
// empty vector.
std::vector<float> run(const DspPreset& p, std::vector<float> s) {
  auto out = run_dsp_chain(p, std::move(s));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().detail());
  return out ? *out : std::vector<float>{};
}

TEST(FilterChain, PresetChecksComeFirstAndCoverDisabledSlots) {
  struct Case {
    const char* name;
    void (*change)(DspPreset&);
    // Null means the preset must be accepted.
    const char* error;
  };
  const Case cases[] = {
      {"cutoff at Nyquist, slot off",
       [](DspPreset& p) {
         // 24000 Hz is exactly half the 48 kHz rate, so the upper limit itself is already out of
         // range, even with the slot disabled.
         p.high_pass.cutoff_hz = 24000;
         p.order[0].enabled = false;
       },
       "high-pass cutoff out of range"},
      {"cutoff 0", [](DspPreset& p) { p.high_pass.cutoff_hz = 0; }, "high-pass cutoff out of range"},
      {"cutoff NaN", [](DspPreset& p) { p.high_pass.cutoff_hz = std::nanf(""); }, "high-pass cutoff out of range"},
      {"compressor ratio 0.99", [](DspPreset& p) { p.compressor.ratio = 0.99f; }, "ratio must be >= 1"},
      {"compressor attack 0", [](DspPreset& p) { p.compressor.attack_ms = 0; }, "attack and release must be positive"},
      {"expander release 0, slot off", [](DspPreset& p) { p.expander.release_ms = 0; },
       "attack and release must be positive"},
      {"expander ratio 0.5", [](DspPreset& p) { p.expander.ratio = 0.5f; }, "ratio must be >= 1"},
      {"cutoff checked before ratio",
       [](DspPreset& p) {
         // Both values are invalid here; the expected text shows that the cutoff error is the one
         // reported.
         p.high_pass.cutoff_hz = -1;
         p.compressor.ratio = 0;
       },
       "high-pass cutoff out of range"},
      {"unchecked values pass",
       [](DspPreset& p) {
         p.gain.db = -500;
         p.gate.hold_ms = -3;
         p.limiter.release_ms = 0;
         p.rnnoise_mix = 7;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspPreset p = builtin_stt_optimized_preset();
    c.change(p);
    auto chain = build_filter_chain(p);
    if (c.error == nullptr) {
      EXPECT_TRUE(chain.has_value());
    } else {
      ASSERT_FALSE(chain.has_value());
      EXPECT_EQ(error_of(chain), processing(c.error));
      // The one-call form must report the same preset error as the separate build.
      EXPECT_EQ(run_dsp_chain(p, {0.1f}).error(), processing(c.error));
    }
  }
}

TEST(FilterChain, NoStageMeansNoChangeAndNoScan) {
  // The NaN shows whether a scan took place: it survives when no stage runs and becomes an error
  // as soon as one does.
  const std::vector<float> in = {0.5f, std::numeric_limits<float>::quiet_NaN(), -0.25f};
  DspPreset p = only({});
  auto out = run_dsp_chain(p, in);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0], 0.5f);
  EXPECT_TRUE(std::isnan((*out)[1]));

  // A zero mix makes the noise stage no stage at all.
  p = only({FilterKind::rnnoise});
  p.rnnoise_mix = 0.0f;
  EXPECT_TRUE(run_dsp_chain(p, in).has_value());

  EXPECT_EQ(run_dsp_chain(only({FilterKind::gain}), in).error(), processing("non-finite samples after filter"));
  // 1000 dB is a factor of 10^(1000/20) = 10^50, far above the largest float of about 3.4e38, so a
  // finite input of 0.5 turns infinite.
  p = only({FilterKind::gain});
  p.gain.db = 1000;  // overflows to infinity
  EXPECT_EQ(run_dsp_chain(p, {0.5f}).error(), processing("non-finite samples after filter"));

  // Empty input is a success with empty output, even with the preset's usual stages on.
  auto empty = run_dsp_chain(builtin_stt_optimized_preset(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Digital silence after sound (a muted microphone gives exact zeros): the filters' decaying state never leaves a
// subnormal float in the output, whole or streamed, and the thread's own handling of them is back afterwards.
TEST(FilterChain, DigitalSilenceLeavesNoSubnormalOutputAndTheThreadsModeIsKept) {
  // Half a second of sine charges the filters' state, then 2.5 seconds of exact zeros let it decay
  // towards the subnormal range.
  std::vector<float> input(48000 / 2);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  input.resize(3 * 48000, 0.0f);
  auto preset = builtin_stt_optimized_preset();
  for (auto& slot : preset.order) slot.enabled = slot.kind != FilterKind::rnnoise;
  auto count_subnormal = [](const std::vector<float>& v) {
    return std::count_if(v.begin(), v.end(), [](float x) { return std::fpclassify(x) == FP_SUBNORMAL; });
  };
  auto whole = run_dsp_chain(preset, input);
  ASSERT_TRUE(whole.has_value()) << whole.error().detail();
  EXPECT_EQ(count_subnormal(*whole), 0);
  auto stream = ChainStream::create(preset);
  ASSERT_TRUE(stream.has_value());
  std::vector<float> streamed;
  // 144000 samples make 187 full blocks of 768 and a last one of 384, so the stream also sees a
  // short block.
  for (std::size_t at = 0; at < input.size(); at += 768) {
    const auto n = std::min<std::size_t>(768, input.size() - at);
    ASSERT_TRUE(stream->push(std::span<const float>(input).subspan(at, n), streamed).has_value());
  }
  ASSERT_TRUE(stream->finish(streamed).has_value());
  EXPECT_EQ(count_subnormal(streamed), 0);
  // Splitting the input must not change a single sample value.
  EXPECT_EQ(streamed, *whole);
  // The volatile read keeps the division at run time; folded by the compiler, it would not show
  // the thread's mode. A quarter of the smallest normal float is subnormal, but would come out as
  // zero if flushing were still on.
  volatile float tiny = std::numeric_limits<float>::min();
  const float smaller = tiny / 4.0f;
  EXPECT_EQ(std::fpclassify(smaller), FP_SUBNORMAL);
}

TEST(FilterChain, HighPassIsThreeDecibelsDownAtTheCutoff) {
  struct Case {
    double hz;
    double min_db, max_db;
  };
  // The bands fit a second-order Butterworth high-pass with its corner at 70 Hz: -3.01 dB there,
  // about -12.3 dB an octave lower at 35 Hz, and about -33.8 dB at 10 Hz.
  const Case cases[] = {{70, -3.11, -2.91}, {1000, -0.05, 0.05}, {35, -12.6, -11.8}, {10, -40, -32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    const auto out = run(only({FilterKind::high_pass}), sine(c.hz, 96000, 0.5));
    // Measuring starts one second in, so the filter's start-up transient does not distort the
    // amplitude. Dividing by the input's 0.5 gives the gain.
    const double db = 20 * std::log10(amplitude_at(out, c.hz, chain_rate, 48000, 96000) / 0.5);
    EXPECT_GE(db, c.min_db);
    EXPECT_LE(db, c.max_db);
  }
}

TEST(FilterChain, GainIsAFixedFactor) {
  DspPreset p = only({FilterKind::gain});
  p.gain.db = -6.0f;
  const auto out = run(p, {1.0f, -0.5f});
  // -6 dB is a factor of about 0.501. The first sample already gets it in full, so the gain has no
  // ramp.
  EXPECT_FLOAT_EQ(out[0], std::pow(10.0f, -6.0f / 20.0f));
  EXPECT_FLOAT_EQ(out[1], -0.5f * std::pow(10.0f, -6.0f / 20.0f));
}

TEST(FilterChain, CompressorAndExpanderSettleOnTheirStaticCurves) {
  struct Case {
    const char* name;
    FilterKind kind;
    float level;
    double gain_db;  // expected steady gain including makeup
  };
  // stt-optimized: compressor -18 dB, 1.8:1, +1 dB makeup; expander -50 dB, 1.6:1, no makeup.
  const double d_loud = 20 * std::log10(0.5), d_quiet = 20 * std::log10(0.001);
  const Case cases[] = {
      {"compressor above threshold", FilterKind::compressor, 0.5f, -(d_loud + 18) * (1 - 1 / 1.8) + 1},
      {"compressor below threshold: makeup only", FilterKind::compressor, 0.05f, 1.0},
      {"expander below threshold", FilterKind::expander, 0.001f, (d_quiet + 50) * (1.6 - 1)},
      {"expander above threshold", FilterKind::expander, 0.5f, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A steady level: the envelope follows |x| of a constant.
    const auto out = run(only({c.kind}), std::vector<float>(48000, c.level));
    // Only the last sample is compared, after a full second, because the earlier ones still
    // contain the attack.
    EXPECT_NEAR(20 * std::log10(out.back() / c.level), c.gain_db, 0.01);
  }
}

TEST(FilterChain, DynamicsKeepTheirEnvelopeAcrossCalls) {
  auto chain = build_filter_chain(only({FilterKind::compressor}));
  ASSERT_TRUE(chain.has_value());
  std::vector<float> a(4800, 0.5f);
  // The call changes the buffer in place and leaves its envelope in the chain's compressor, where
  // the next call picks it up.
  apply_dynamics(chain->compressor, a);
  const float envelope = chain->compressor.envelope;
  EXPECT_GT(envelope, 0.4f);
  std::vector<float> b(1, 0.5f);
  apply_dynamics(chain->compressor, b);
  // An envelope restarted from silence would give makeup gain only, about 0.56, instead of the
  // settled value near 0.30.
  EXPECT_NEAR(b[0], a.back(), 1e-4f);  // no fresh attack on the second buffer
}

TEST(FilterChain, GateSilencesQuietInputAndHoldsAfterSpeech) {
  DspPreset p = only({FilterKind::gate});
  // Below -48 dB (about 0.00398) throughout: nothing gets through, the gate never opens.
  auto quiet = run(p, sine(300, 48000, 0.0039));
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float v) { return v == 0.0f; }));

  // Loud then quiet: the first loud sample opens, 250 ms hold (12000 samples) keep the gain at 1, then the
  // 200 ms release fades until the gain drops below 0.001 and the gate shuts.
  std::vector<float> in(96000, 0.001f);  // the release needs about 66,300 samples to reach 0.001
  // The last loud sample is at index 99, so the 12000 held samples are 100 to 12099, and index
  // 12099 is the last one checked at full gain.
  std::fill(in.begin(), in.begin() + 100, 0.5f);
  const auto out = run(p, in);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[100 + 11999], 0.001f);  // still held
  EXPECT_LT(out[100 + 13000], 0.001f);  // releasing
  EXPECT_GT(out[100 + 13000], 0.0f);
  // With a 9600-sample time constant (200 ms), the gain falls to 0.001 after 9600 * ln(1000),
  // about 66,300 samples. That is near index 78,400, well before the end of the buffer.
  EXPECT_EQ(out.back(), 0.0f);  // shut
  // Between the thresholds the state does not change: an open, unheld gate keeps its gain.
  std::vector<float> between(1000, 0.5f);
  std::fill(between.begin() + 10, between.end(), 0.0035f);  // -49 dB: below open, above close
  const auto kept = run(p, between);
  EXPECT_EQ(kept.back(), 0.0035f);
}

TEST(FilterChain, LimiterNeverLetsPeaksThrough) {
  // -0.8 dB is about 0.912.
  const float ceiling = std::pow(10.0f, -0.8f / 20.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> loud(-1.0f, 1.0f);
  std::vector<float> in(48000);
  for (float& v : in) v = loud(rng) * 1.0f;
  // Neighbouring full-scale samples of opposite sign make sure the input exceeds the ceiling
  // whatever the random values are.
  in[100] = 1.0f;
  in[101] = -1.0f;
  const auto out = run(only({FilterKind::limiter}), in);
  float peak = 0;
  for (const float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, ceiling);
  // The lower side of this bound matters too: a limiter that pulled everything far down would pass
  // the check above.
  EXPECT_NEAR(peak, 0.912f, 0.001f);
  // Quiet input passes at unit gain.
  const auto soft = run(only({FilterKind::limiter}), std::vector<float>(100, 0.5f));
  // Exact equality holds only if the gain is precisely 1 for samples under the ceiling.
  EXPECT_EQ(soft.back(), 0.5f);
}

TEST(FilterChain, MetricsOfSmallBuffers) {
  struct Case {
    const char* name;
    std::vector<float> in;
    AudioLevelMetrics expected;
  };
  std::vector<float> ramp;
  // The values run from -0.95 up to zero, so the expected peak and percentile require magnitudes.
  // Sorted, these are 0, 0.05, 0.1 and so on, and index 2 is 0.1.
  for (int i = 19; i >= 0; --i) ramp.push_back(static_cast<float>(i) / -20.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"empty", {}, {0, 0, 0, 0}},
      {"two samples", {0.5f, -1.0f}, {1.0f, std::sqrt(1.25f / 2.0f), 1, 0.5f}},
      {"ramp of 20: index 2", ramp, {0.95f, 0.0f, 0, 0.1f}},
      {"near-clip", {0.999f, -0.9989f, 0.2f}, {0.999f, 0.0f, 1, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioLevelMetrics m = measure_audio_levels(c.in);
    EXPECT_EQ(m.peak, c.expected.peak);
    // A zero rms in a row with samples means the value is not checked there; only for empty input
    // is zero the real expectation.
    if (c.expected.rms != 0.0f || c.in.empty()) {
      EXPECT_FLOAT_EQ(m.rms, c.expected.rms);
    }
    // The near-clip row pins the limit: 0.999 counts as clipped and 0.9989 does not.
    EXPECT_EQ(m.clip_count, c.expected.clip_count);
    EXPECT_EQ(m.percentile10, c.expected.percentile10);
  }
  // NaN is ignored by the peak and sorts above every number.
  const auto m = measure_audio_levels(std::vector<float>{nan, 0.25f});
  EXPECT_EQ(m.peak, 0.25f);
  EXPECT_EQ(m.percentile10, 0.25f);
  EXPECT_NEAR(measure_audio_levels(std::vector<float>{0.5f, -1.0f}).rms, 0.7906f, 1e-4f);
}

TEST(FilterChain, MetricsOnlyWhenAskedFor) {
  auto chain = build_filter_chain(only({FilterKind::gain}));
  ASSERT_TRUE(chain.has_value());
  auto plain = apply_filter_chain(*chain, {0.5f, -1.0f}, false);
  ASSERT_TRUE(plain.has_value());
  // Without the request, the metrics keep their default values.
  EXPECT_EQ(plain->metrics, AudioLevelMetrics{});
  auto measured = apply_filter_chain(*chain, {0.5f, -1.0f}, true);
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(measured->metrics, measure_audio_levels(measured->samples));
  // The input peaks at exactly 1.0, so a larger value shows that levels are measured after the
  // gain and that nothing clamps the samples.
  EXPECT_GT(measured->metrics.peak, 1.0f);
}

}  // namespace
}  // namespace murmia::dsp
