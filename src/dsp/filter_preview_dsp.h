// The sound of a filter preview: the sample as recorded and after the active preset, each peak-normalised and then
// matched in loudness, so a listener hears only what the filters change. Pure buffers; the files and the
// bookkeeping around them belong to the caller.
#pragma once

#include <span>
#include <vector>

#include "core/app_error.h"
#include "dsp/audio_metrics.h"
#include "settings_model/app_settings.h"

namespace murmia::dsp {

// -2 dBFS, the peak a normalised buffer aims at, and the most a quiet sample is raised.
inline constexpr float preview_peak_target = 0.7943282f;
inline constexpr float preview_max_gain = 8.0f;
inline constexpr float preview_level_floor = 0.000001f;

// Each sample times `gain`, held to [-0.999, 1.0] (positive samples may reach full scale, negative ones stop short).
std::vector<float> apply_gain_clamped(std::span<const float> samples, float gain);

struct PreviewBuffers {
  std::vector<float> original;
  std::vector<float> processed;
  AudioLevelMetrics metrics;  // of `processed`, as written
};

// Two peak-normalised buffers matched in loudness: each RMS held to at least the floor, the quieter buffer raised
// to the louder one's RMS and the louder written as it is, both clamped; `metrics` are those of `processed`.
PreviewBuffers match_preview_loudness(std::span<const float> original, std::span<const float> processed);

// Runs the preset's chain over a copy of `samples`, normalises both buffers and raises the quieter to the louder
// one's RMS. The chain's errors come back as they are.
Result<PreviewBuffers> render_preview_buffers(const settings::DspPreset& preset, std::span<const float> samples);

}  // namespace murmia::dsp
