/*
 * Renders a preset preview as two buffers, the original and the filtered one, at comparable
 * loudness. Both are first scaled towards a common peak, then each is raised to the higher of the
 * two RMS levels. The metrics describe the final processed buffer.
 */
#include "dsp/filter_preview_dsp.h"

#include <algorithm>
#include <cmath>

#include "dsp/filter_chain.h"

namespace murmia::dsp {
namespace {

float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float x : samples) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;
  }
  return peak;
}

std::vector<float> normalise(std::span<const float> samples) {
  const float peak = peak_of(samples);
  // At or below the floor the gain stays 1, so near silence is not blown up; above it the cap
  // limits how far a quiet recording is raised.
  const float gain = peak > preview_level_floor ? std::min(preview_peak_target / peak, preview_max_gain) : 1.0f;
  return apply_gain_clamped(samples, gain);
}

}  // namespace

std::vector<float> apply_gain_clamped(std::span<const float> samples, float gain) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (float x : samples) out.push_back(std::min(1.0f, std::max(-0.999f, x * gain)));
  return out;
}

Result<PreviewBuffers> render_preview_buffers(const settings::DspPreset& preset, std::span<const float> samples) {
  auto chain = build_filter_chain(preset);
  if (!chain) return std::unexpected(chain.error());
  auto filtered = apply_filter_chain(*chain, std::vector<float>(samples.begin(), samples.end()), false);
  if (!filtered) return std::unexpected(filtered.error());

  return match_preview_loudness(normalise(samples), normalise(filtered->samples));
}

PreviewBuffers match_preview_loudness(std::span<const float> original, std::span<const float> processed) {
  const float ra = std::max(measure_audio_levels(original).rms, preview_level_floor);
  const float rb = std::max(measure_audio_levels(processed).rms, preview_level_floor);
  // The target is the louder level, so neither gain is below 1: RMS values of 0.1 and 0.2 give
  // gains of 2 and 1. Samples that hit the clamp can leave the raised buffer slightly quieter than
  // the target.
  const float target = std::max(ra, rb);

  PreviewBuffers out;
  out.original = apply_gain_clamped(original, target / ra);
  out.processed = apply_gain_clamped(processed, target / rb);
  out.metrics = measure_audio_levels(out.processed);
  return out;
}

}  // namespace murmia::dsp
