// Level figures of a buffer, shown with filter previews and used to match their loudness.
#pragma once

#include <cstdint>
#include <span>

namespace murmia::dsp {

struct AudioLevelMetrics {
  float peak = 0.0f;  // largest absolute value, NaN ignored
  float rms = 0.0f;
  std::uint32_t clip_count = 0;  // samples at or above 0.999 in absolute value
  float percentile10 = 0.0f;     // the absolute value a tenth of the way up
  friend bool operator==(const AudioLevelMetrics&, const AudioLevelMetrics&) = default;
};

AudioLevelMetrics measure_audio_levels(std::span<const float> samples);

}  // namespace murmia::dsp
