#include "dsp/audio_metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace murmia::dsp {

AudioLevelMetrics measure_audio_levels(std::span<const float> samples) {
  AudioLevelMetrics m;
  const std::size_t n = samples.size();
  if (n == 0) return m;
  float sum_squares = 0.0f;
  std::vector<std::uint32_t> magnitudes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = samples[i];
    const float a = std::fabs(x);
    if (a > m.peak) m.peak = a;  // false for NaN, so NaN never becomes the peak
    if (a >= 0.999f) ++m.clip_count;
    sum_squares += x * x;
    // Without a sign bit, IEEE 754 total order is the order of the bit patterns (NaN above infinity).
    magnitudes[i] = std::bit_cast<std::uint32_t>(a);
  }
  m.rms = std::sqrt(sum_squares / static_cast<float>(n));
  const auto at = magnitudes.begin() + static_cast<std::ptrdiff_t>(n / 10);
  std::nth_element(magnitudes.begin(), at, magnitudes.end());
  m.percentile10 = std::bit_cast<float>(*at);
  return m;
}

}  // namespace murmia::dsp
