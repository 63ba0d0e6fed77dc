// The band-limited resampler under both resample_audio and CaptureResampler: a 128-tap windowed sinc (squared
// four-term Blackman-Harris window) tabulated at 128 sub-sample positions, evaluated at the two nearest positions
// and interpolated linearly. Private to the audio room.
//
// The input is taken as preceded by zeros. Output frame j is the filtered signal at input time j/ratio - 64, so
// it only needs input up to index floor(j/ratio): after N input frames exactly ceil(N * ratio) outputs exist, and
// the output lags the input by 64 input frames (64 * ratio output frames), which callers discard.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace murmia::audio {

inline constexpr int sinc_taps = 128;
inline constexpr int sinc_oversampling = 128;

class SincResampler {
 public:
  // Fails (with a text) when the rates are zero or their ratio is beyond what 128 taps can serve.
  static std::expected<SincResampler, std::string> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                          std::size_t chunk_frames);

  // Takes exactly chunk_frames() frames (a shorter final chunk is padded with zeros) and appends every output
  // frame that the input seen so far allows.
  void process_chunk(std::span<const float> chunk, std::vector<float>& out);

  double ratio() const { return ratio_; }
  std::size_t chunk_frames() const { return chunk_frames_; }
  // floor(128 * ratio / 2): the output frames that precede the first aligned one.
  std::uint64_t output_delay() const;

 private:
  SincResampler() = default;
  // Where one output is taken: its first input frame, the tabulated position below it and the fraction of the way
  // to the next one.
  struct OutputPoint {
    std::int64_t first_tap;
    std::uint32_t phase;
    float frac;
  };
  // Appends the outputs at up to four points.
  void evaluate(std::span<const OutputPoint> points, std::vector<float>& out) const;

  double input_rate_ = 0;
  double output_rate_ = 0;
  double ratio_ = 1.0;
  std::uint64_t step_ = 0;  // input frames per output when that is a whole number, else 0
  std::size_t chunk_frames_ = 0;
  // (oversampling + 1) phase kernels of `sinc_taps` coefficients each; shared by copies.
  std::shared_ptr<const std::vector<float>> phases_;
  std::vector<float> window_;  // the input from absolute index window_start_ on
  std::int64_t window_start_ = -sinc_taps;
  std::uint64_t input_seen_ = 0;
  std::uint64_t next_output_ = 0;
};

}  // namespace murmia::audio
