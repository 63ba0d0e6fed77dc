// Every per-sample step is single precision in the order written (the build has no fast-math, so the compiler
// keeps that order); sample counts and positions are double precision.
#include "audio/cue/cue_synthesis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace murmia::audio {

namespace {

constexpr float pi = 3.1415927f;
constexpr float half_pi = 1.5707964f;
constexpr float two_pi = 6.2831855f;

constexpr std::array<CuePartial, 2> soft_start = {
    {{0, 92, 620.0f, 635.0f, 1.0f, 0.0f}, {45, 100, 880.0f, 875.0f, 0.8f, 0.0f}}};
constexpr std::array<CuePartial, 2> soft_stop = {
    {{0, 65, 314.0f, 314.0f, 1.0f, 0.23f}, {55, 61, 249.0f, 249.0f, 0.78f, 0.16f}}};
constexpr std::array<CuePartial, 2> warm_start = {
    {{0, 110, 523.0f, 523.0f, 1.0f, 0.25f}, {37, 138, 784.0f, 784.0f, 0.85f, 0.24f}}};
constexpr std::array<CuePartial, 2> warm_stop = {
    {{0, 126, 420.0f, 285.0f, 1.0f, 0.25f}, {13, 90, 230.0f, 203.0f, 0.4f, 0.0f}}};

// A double count to an index, held at the largest value instead of overflowing (a NaN gives 0).
std::size_t saturating_count(double v) {
  if (!(v > 0.0)) return 0;
  // On a 64-bit target the largest index rounds up to 2^64 as a double, so the test must be >=;
  // casting a value that large is undefined.
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// Rises exponentially from 0.0001 to 0.32 (0.0001 × 3200) over the first 20 ms, then falls back to
// 0.0001 at 140 ms. The two halves meet at 0.32, so there is no step; t = 0.01 and t = 0.08 both
// give about 0.0057.
float cue_envelope(float t) {
  if (t <= 0.0f) return 0.0f;
  if (t < 0.02f) return 0.0001f * std::pow(3200.0f, t / 0.02f);
  if (t < 0.14f) {
    const float c = std::clamp((t - 0.02f) / 0.12f, 0.0f, 1.0f);
    return 0.32f * std::pow(0.0003125f, c);
  }
  return 0.0f;
}

float energy(const std::vector<float>& samples) {
  float e = 0.0f;
  for (const float x : samples) e += x * x;
  return e;
}

float peak_of(const std::vector<float>& samples) {
  float p = 0.0f;
  for (const float x : samples) p = std::max(p, std::fabs(x));
  return p;
}

void scale(std::vector<float>& samples, float factor) {
  for (float& x : samples) x *= factor;
}

// Energy grows with the square of the factor, hence the root. A near-silent buffer is left as it
// is, since dividing by its energy would blow up.
void match_energy(std::vector<float>& samples, float reference) {
  const float e = energy(samples);
  if (e > 1e-12f) scale(samples, std::sqrt(reference / e));
}

std::vector<float> reference_tone(std::uint32_t rate, std::size_t n0) {
  const auto r = static_cast<float>(rate);
  std::vector<float> x(n0);
  for (std::size_t i = 0; i < n0; ++i) {
    const float t = static_cast<float>(i) / r;
    // At t = 0.02 the sine's argument is 110.584 - 109.013 = 1.571, about half pi, so the wave
    // crests just where the envelope peaks.
    x[i] = std::sin(((t * 880.0f) * 2.0f) * pi - 109.013275f) * cue_envelope(t);
  }
  const float p = peak_of(x);
  if (p > 1e-9f) scale(x, 0.32f / p);
  return x;
}

std::vector<float> classic_stop(std::uint32_t rate, std::size_t n0) {
  const auto r = static_cast<float>(rate);
  std::vector<float> y(n0);
  float phase = 0.0f;
  for (std::size_t i = 0; i < n0; ++i) {
    const float t = static_cast<float>(i) / r;
    const float u = std::min(1.0f, t / 0.14f);
    const float f = (u * -104.17f) * u + 415.3f;
    // The pitch falls from 415.3 Hz to about 311.1 Hz, so the phase is summed step by step;
    // multiplying the current frequency by t would bend the glide.
    phase = phase + ((f * 2.0f) * pi) / r;
    y[i] = std::sin(phase) * cue_envelope(t);
  }
  return y;
}

std::vector<float> partials(const std::array<CuePartial, 2>& tones, std::uint32_t rate) {
  const auto r = static_cast<float>(rate);
  struct Span {
    std::size_t first, count;
  };
  std::array<Span, 2> spans{};
  std::size_t total = 0;
  for (std::size_t p = 0; p < tones.size(); ++p) {
    // Onset and length are rounded separately. At 44100 Hz the second soft start tone begins at
    // 1984.5, rounded to 1985, and lasts 4410 samples, so the buffer needs 6395.
    spans[p].first = saturating_count(std::round(static_cast<double>(tones[p].onset_ms) * rate / 1000.0));
    spans[p].count = saturating_count(std::round(static_cast<double>(tones[p].length_ms) * rate / 1000.0));
    total = std::max(total, spans[p].first + spans[p].count);
  }
  std::vector<float> buffer(total, 0.0f);
  for (std::size_t p = 0; p < tones.size(); ++p) {
    const CuePartial& tone = tones[p];
    const std::size_t n = spans[p].count;
    if (n == 0) continue;
    // Dividing by n - 1 brings x to exactly 1 on the last sample; the minimum of 1 avoids 0 / 0
    // for a one-sample tone.
    const float s = static_cast<float>(std::max<std::size_t>(n - 1, 1));
    const float attack = 0.006f * r;
    float phase = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float kf = static_cast<float>(k);
      const float x = kf / s;
      const float a = std::sin(std::min(kf / attack, 1.0f) * half_pi);
      const float rel = std::cos(x * half_pi);
      const float d = std::exp(-3.0f * x);
      const float f = (tone.end_hz - tone.start_hz) * x + tone.start_hz;
      phase = phase + (f * two_pi) / r;
      const float w = std::sin(phase) + (1.0f - x) * (std::sin(2.0f * phase) * tone.second_harmonic);
      float& out = buffer[spans[p].first + k];
      // Adding lets overlapping tones mix. The squared sine starts the tone from zero over 6 ms
      // (288 samples at 48000 Hz), and the squared cosine brings it back to almost zero at the
      // end, so neither edge clicks.
      out = out + (w * (a * a)) * (d * (rel * rel)) * tone.level;
    }
  }
  return buffer;
}

}  // namespace

std::vector<float> synthesize_cue(settings::CuePreset preset, CueSound sound, std::uint32_t rate) {
  const std::size_t n0 = std::max<std::size_t>(1, saturating_count(std::floor(static_cast<double>(0.14f) * rate)));
  std::vector<float> reference = reference_tone(rate, n0);
  const float reference_energy = energy(reference);
  if (preset == settings::CuePreset::classic) {
    if (sound == CueSound::start) return reference;
    std::vector<float> stop = classic_stop(rate, n0);
    match_energy(stop, reference_energy);
    return stop;
  }
  const auto& tones = preset == settings::CuePreset::soft ? (sound == CueSound::start ? soft_start : soft_stop)
                                                          : (sound == CueSound::start ? warm_start : warm_stop);
  std::vector<float> cue = partials(tones, rate);
  match_energy(cue, reference_energy);
  const float p = peak_of(cue);
  // The limit comes after the energy match and only ever lowers the level, so a cue that reaches
  // it ends with less energy than the reference.
  if (p > 0.39f) scale(cue, 0.39f / p);
  return cue;
}

}  // namespace murmia::audio
