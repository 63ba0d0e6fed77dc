// Sample-rate conversion, mono, 32-bit float: resample_audio for whole buffers (upload copies, reprocessing) and
// CaptureResampler for bringing a running capture to 48000 Hz chunk by chunk. Both use the same windowed-sinc
// resampler and discard its delay, so the output is aligned with the input and has a fixed length.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "audio/resample/sinc_resampler.h"
#include "audio/wav_file.h"
#include "core/app_error.h"

namespace murmia::audio {

inline constexpr std::uint32_t capture_output_rate = 48000;
inline constexpr std::size_t capture_chunk_frames = 512;

// Never fails: when the band-limited resampler cannot serve the rates it falls back to linear interpolation.
// The result has max(1, round(n * out / in)) samples for a non-empty input.
std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t input_rate, std::uint32_t output_rate);

// The linear-interpolation fallback of resample_audio (non-empty input, two different non-zero rates).
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t input_rate, std::uint32_t output_rate);

// resample_audio fed piece by piece: the concatenated output equals resample_audio over the concatenated input,
// value for value. Only equal rates (a copy) and the rates the band-limited resampler serves are taken.
class ResampleStream {
 public:
  static constexpr std::size_t chunk_frames = 1024;
  static std::expected<ResampleStream, AppError> create(std::uint32_t input_rate, std::uint32_t output_rate);

  ResampleStream(ResampleStream&&) noexcept = default;
  ResampleStream& operator=(ResampleStream&&) noexcept = default;

  // Appends every output sample the input so far settles.
  void push(std::span<const float> samples, std::vector<float>& out);
  // Appends the rest; the first call ends the stream, later calls append nothing.
  std::expected<void, AppError> finish(std::vector<float>& out);

 private:
  ResampleStream() = default;
  void run(std::span<const float> chunk, std::vector<float>& out);

  std::unique_ptr<SincResampler> sinc_;  // none for equal rates
  std::vector<float> pending_;         // fewer than chunk_frames
  std::vector<float> produced_;
  std::uint64_t input_ = 0;
  std::uint64_t output_ = 0;
  std::uint64_t to_discard_ = 0;
  bool finished_ = false;
};

// The streaming resampler of one recording, owned by its capture writer thread.
class CaptureResampler {
 public:
  // Rate 0 fails with "invalid streaming sample rate"; 48000 gives a pass-through.
  static std::expected<CaptureResampler, AppError> create(std::uint32_t input_rate);

  bool is_pass_through() const { return !inner_.has_value(); }
  std::uint32_t input_rate() const { return input_rate_; }
  std::uint32_t output_rate() const { return output_rate_; }
  std::uint64_t input_frames() const { return input_frames_; }
  std::uint64_t output_frames() const { return output_frames_; }
  bool is_finished() const { return finished_; }

 private:
  friend std::expected<std::vector<float>, AppError> resampler_process_chunk(CaptureResampler&, std::span<const float>);
  friend std::expected<std::vector<float>, AppError> flush_resampler(CaptureResampler&);
  CaptureResampler() = default;
  // Runs one chunk (padded when short) and keeps what follows the delay.
  void run_chunk(std::span<const float> chunk, std::vector<float>& out);

  std::vector<float> pending_;           // fewer than capture_chunk_frames after each call
  std::optional<SincResampler> inner_;   // none when the input already is at 48000 Hz
  std::uint64_t input_frames_ = 0;       // saturating
  std::uint64_t output_frames_ = 0;      // delivered to the caller
  std::uint64_t discard_remaining_ = 0;  // delay frames not yet dropped
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = capture_output_rate;
  bool finished_ = false;
  std::vector<float> scratch_;
};

std::expected<std::vector<float>, AppError> resampler_process_chunk(CaptureResampler& resampler,
                                                                    std::span<const float> batch);

// Once `pending` holds at least 512 samples, moves all of them through the resampler into the recording.
// Answers whether the capture frame limit has been reached.
std::expected<bool, AppError> feed_resampler(std::vector<float>& pending, CaptureResampler& resampler,
                                             CaptureWavWriter& writer, std::uint64_t& frames_written);

// Drains the resampler so that the recording holds max(1, round(48000 * input frames / input rate)) frames in
// total. The first call finishes it; later calls answer nothing.
std::expected<std::vector<float>, AppError> flush_resampler(CaptureResampler& resampler);

}  // namespace murmia::audio
