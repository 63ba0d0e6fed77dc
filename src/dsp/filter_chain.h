// The filter chain of a DspPreset: high-pass, noise suppression, gain, compressor, expander, gate and limiter, run
// in the preset's slot order over 32-bit float samples at 48000 Hz. The dictation pipeline, reprocessing, model
// comparison and the filter preview use it. The arithmetic is single precision on purpose, in the order written
// here; the build has no fast-math.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/app_error.h"
#include "dsp/audio_metrics.h"
#include "dsp/denoiser.h"
#include "settings_model/app_settings.h"

namespace murmia::dsp {

struct DynamicsState {
  settings::DynamicsConfig config;
  float envelope = 0.0f;
  float attack_coeff = 0.0f;
  float release_coeff = 0.0f;
  bool is_expander = false;
};

// The noise-suppression stage: it frames the buffer for the denoiser and keeps the output as long as the input.
struct NoiseStage {
  DenoiserFactory factory;
  std::unique_ptr<Denoiser> denoiser;
  std::vector<float> in_frame;  // denoiser_frame_samples, 16-bit scale
  std::vector<float> out_frame;
  std::vector<float> leftover;  // fewer than one frame, carried to the next pass
  bool first_frame = true;      // its output is the denoiser's lag and is dropped
  std::uint64_t owed = 0;       // output samples still to deliver

  void reset();
};

struct FilterChain {
  settings::DspPreset preset;
  // High-pass biquad, normalised by a0, and its direct-form-I memory.
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  NoiseStage noise;
  DynamicsState compressor;
  DynamicsState expander;
  bool gate_open = false;
  std::uint32_t gate_hold = 0;
  float gate_gain = 0.0f;
  float limiter_gain = 1.0f;
  float limiter_release_coeff = 0.0f;
};

struct FilteredAudio {
  std::vector<float> samples;
  AudioLevelMetrics metrics;  // all zero unless asked for
};

// Checks the preset (also slots that are disabled) and computes the coefficients. The factory makes the
// suppressor of the noise stage; it defaults to SpeexDSP's.
std::expected<FilterChain, AppError> build_filter_chain(const settings::DspPreset& preset,
                                                        DenoiserFactory denoiser_factory = {});

std::expected<FilteredAudio, AppError> apply_filter_chain(FilterChain& chain, std::vector<float> samples,
                                                          bool with_metrics);

// Builds, applies without metrics and drops the chain.
std::expected<std::vector<float>, AppError> run_dsp_chain(const settings::DspPreset& preset,
                                                          std::vector<float> samples);

// The chain fed block by block while a recording runs. Every stage keeps its state across blocks; the noise stage
// hands out a sample once the suppressor's lag frame behind it has been run, so its output trails the input by up
// to two frames until finish() runs the same tail the whole-buffer pass runs. The concatenated output equals
// apply_filter_chain over the concatenated input, bit for bit, wherever the blocks split the frames.
class ChainStream {
 public:
  static std::expected<ChainStream, AppError> create(const settings::DspPreset& preset,
                                                     DenoiserFactory denoiser_factory = {});

  ChainStream(ChainStream&&) noexcept = default;
  ChainStream& operator=(ChainStream&&) noexcept = default;

  // Appends the filtered samples the block settles to `out`.
  std::expected<void, AppError> push(std::span<const float> block, std::vector<float>& out);
  // Appends the rest. The stream is spent afterwards.
  std::expected<void, AppError> finish(std::vector<float>& out);

 private:
  ChainStream() = default;
  std::expected<void, AppError> run_stages(std::size_t from, std::size_t to, std::vector<float>& samples);

  FilterChain chain_;
  std::vector<settings::FilterKind> stages_;  // the enabled stages in order
  std::size_t noise_at_ = 0;                  // the noise stage's place in stages_, or stages_.size()
  std::vector<float> dry_;                    // the noise stage's input still waiting for its denoised partner
  std::size_t dry_head_ = 0;
  std::vector<float> work_;
  std::vector<float> noise_out_;
  bool finished_ = false;
};

void apply_dynamics(DynamicsState& state, std::span<float> samples);

// exp(-1 / (ms * 0.001 * rate)) in single precision.
float time_coefficient(float ms, float sample_rate);

// The built-in "stt-optimized" preset; it lives with the other settings defaults.
inline settings::DspPreset builtin_stt_optimized_preset() { return settings::builtin_stt_optimized_preset(); }

}  // namespace murmia::dsp
