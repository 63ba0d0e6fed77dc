// The noise stage's framing, checked with a stand-in suppressor that only delays by one frame, and the real
// SpeexDSP suppressor measured on noise, a tone and an impulse.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "dsp/filter_chain.h"
#include "support/signal.h"

namespace murmia::dsp {
namespace {

using murmia::testing::amplitude_at;

using settings::DspPreset;
using settings::FilterKind;

// Output = the previous frame's input: the lag the stage expects of a suppressor, and nothing else.
class OneFrameDelay final : public Denoiser {
 public:
  explicit OneFrameDelay(int* made) { ++*made; }
  void process_frame(std::span<const float> in, std::span<float> out) override {
    std::copy(previous_.begin(), previous_.end(), out.begin());
    std::copy(in.begin(), in.end(), previous_.begin());
  }

 private:
  std::vector<float> previous_ = std::vector<float>(denoiser_frame_samples, 0.0f);
};

DspPreset noise_only(float mix) {
  DspPreset p = builtin_stt_optimized_preset();
  for (auto& s : p.order) s.enabled = s.kind == FilterKind::rnnoise;
  p.rnnoise_mix = mix;
  return p;
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>((i % 200) + 1) / 256.0f - 0.4f;
  return s;
}

TEST(NoiseStage, KeepsLengthAndAlignmentForEveryFraming) {
  for (const float mix : {1.0f, 0.6f, 3.0f}) {
    for (const std::size_t n : {1u, 479u, 480u, 481u, 959u, 960u, 1000u, 48000u}) {
      SCOPED_TRACE(::testing::Message() << n << " samples, mix " << mix);
      int made = 0;
      auto chain = build_filter_chain(noise_only(mix), [&] { return std::make_unique<OneFrameDelay>(&made); });
      ASSERT_TRUE(chain.has_value());
      const auto in = ramp(n);
      auto out = apply_filter_chain(*chain, in, false);
      ASSERT_TRUE(out.has_value()) << out.error().detail();
      // Aligned: a pure one-frame delay comes back as the input itself, whatever the mix.
      ASSERT_EQ(out->samples.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_FLOAT_EQ(out->samples[i], in[i]) << i;
      }
      EXPECT_EQ(made, 2);  // one for the pass, a fresh one after its reset
      EXPECT_TRUE(chain->noise.first_frame);
      EXPECT_EQ(chain->noise.owed, 0u);
    }
  }
}

TEST(NoiseStage, ClampsAndMixesAtSixteenBitScale) {
  int made = 0;
  // A suppressor that returns twice its input one frame late: the stage must clamp to [-1, 1].
  class Loud final : public Denoiser {
   public:
    void process_frame(std::span<const float> in, std::span<float> out) override {
      for (std::size_t i = 0; i < in.size(); ++i) out[i] = prev_[i] * 2.0f;
      std::copy(in.begin(), in.end(), prev_.begin());
    }
    std::vector<float> prev_ = std::vector<float>(denoiser_frame_samples, 0.0f);
  };
  auto chain = build_filter_chain(noise_only(0.6f), [&] {
    ++made;
    return std::make_unique<Loud>();
  });
  ASSERT_TRUE(chain.has_value());
  auto out = apply_filter_chain(*chain, {0.75f, -0.25f, 0.1f}, false);
  ASSERT_TRUE(out.has_value()) << out.error().detail();
  EXPECT_FLOAT_EQ(out->samples[0], 1.0f * 0.6f + 0.75f * 0.4f);
  EXPECT_FLOAT_EQ(out->samples[1], -0.5f * 0.6f + -0.25f * 0.4f);
  EXPECT_FLOAT_EQ(out->samples[2], 0.2f * 0.6f + 0.1f * 0.4f);

  // A zero (or negative) mix never builds a suppressor.
  made = 0;
  auto off = build_filter_chain(noise_only(-1.0f), [&] {
    ++made;
    return std::make_unique<Loud>();
  });
  ASSERT_TRUE(off.has_value());
  ASSERT_TRUE(apply_filter_chain(*off, {0.5f}, false).has_value());
  EXPECT_EQ(made, 0);
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return e / static_cast<double>(to - from);
}

TEST(SpeexNoiseStage, LowersWhiteNoiseAndKeepsATone) {
  std::mt19937 rng(42);
  std::normal_distribution<float> gauss(0.0f, 0.02f);
  const std::size_t n = 48000 * 4;
  std::vector<float> noise(n), mixed(n);
  for (std::size_t i = 0; i < n; ++i) {
    noise[i] = gauss(rng);
    // Speech-like: a 440 Hz tone switched on and off every 300 ms over the noise.
    const bool on = (i / 14400) % 2 == 1;
    mixed[i] = noise[i] + (on ? 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0)) : 0);
  }
  auto out_noise = run_dsp_chain(noise_only(1.0f), noise);
  ASSERT_TRUE(out_noise.has_value()) << out_noise.error().detail();
  ASSERT_EQ(out_noise->size(), n);
  const double reduction_db = 10 * std::log10(energy(*out_noise, n / 2, n) / energy(noise, n / 2, n));
  EXPECT_LT(reduction_db, -10.0);

  auto out = run_dsp_chain(noise_only(1.0f), mixed);
  ASSERT_TRUE(out.has_value()) << out.error().detail();
  // The last "on" stretch: 3 s + 14400 .. 3 s + 28800 lies in an on period (index 3.3 s .. 3.6 s).
  const std::size_t from = 14400 * 11, to = 14400 * 12;
  const double kept_db =
      20 * std::log10(amplitude_at(*out, 440, 48000, from, to) / amplitude_at(mixed, 440, 48000, from, to));
  EXPECT_GT(kept_db, -3.0);
  EXPECT_LT(kept_db, 1.0);
}

TEST(SpeexNoiseStage, ImpulseComesOutWhereItWentIn) {
  // Off by a frame, the 0.6 dry/wet mix would show two copies of the click 10 ms apart.
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 0.003f);
  for (const std::size_t at : {4800u + 123u, 9600u, 10079u}) {
    SCOPED_TRACE(at);
    std::vector<float> in(48000);
    for (float& v : in) v = gauss(rng);
    in[at] = 0.8f;
    auto out = run_dsp_chain(noise_only(1.0f), in);
    ASSERT_TRUE(out.has_value()) << out.error().detail();
    std::size_t peak = 0;
    for (std::size_t i = 0; i < out->size(); ++i) {
      if (std::fabs((*out)[i]) > std::fabs((*out)[peak])) peak = i;
    }
    EXPECT_EQ(peak, at);
    EXPECT_GT(std::fabs((*out)[peak]), 0.4f);
    // No second copy one frame later.
    EXPECT_LT(std::fabs((*out)[at + denoiser_frame_samples]), 0.05f);
  }
}

TEST(SpeexNoiseStage, FullScaleInputDoesNotWrap) {
  // 1.0 x 32768 is one past the 16-bit range; without an explicit clamp it would wrap to -32768.
  std::vector<float> in(4800, 1.0f);
  auto out = run_dsp_chain(noise_only(1.0f), in);
  ASSERT_TRUE(out.has_value()) << out.error().detail();
  for (std::size_t i = 960; i < 4000; ++i) ASSERT_GE((*out)[i], 0.0f) << i;
}

}  // namespace
}  // namespace murmia::dsp
