#include "audio/resample/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace murmia::audio {

namespace {

// Beyond these ratios a 128-tap kernel no longer covers one output period usefully; callers then fall back.
constexpr double min_ratio = 1.0 / 64.0;
constexpr double max_ratio = 64.0;

double blackman_harris(double x) {  // x in [0, 1] across the kernel span
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double t = 2.0 * std::numbers::pi * x;
  return a0 - a1 * std::cos(t) + a2 * std::cos(2.0 * t) - a3 * std::cos(3.0 * t);
}

std::vector<float> build_phases(double cutoff) {
  const int half = sinc_taps / 2;
  std::vector<float> phases(static_cast<std::size_t>(sinc_oversampling + 1) * sinc_taps);
  for (int p = 0; p <= sinc_oversampling; ++p) {
    // Tap i sits at distance t = p/128 + 63 - i from the output instant (see evaluate()).
    double sum = 0;
    std::vector<double> kernel(sinc_taps);
    for (int i = 0; i < sinc_taps; ++i) {
      const double t = static_cast<double>(p) / sinc_oversampling + (half - 1) - i;
      const double x = cutoff * t;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = blackman_harris((t + half) / sinc_taps);
      kernel[i] = cutoff * sinc * w * w;
      sum += kernel[i];
    }
    // Unity gain at DC for every phase, so a constant stays constant whatever the fractional position.
    for (int i = 0; i < sinc_taps; ++i) {
      phases[static_cast<std::size_t>(p) * sinc_taps + i] = static_cast<float>(kernel[i] / sum);
    }
  }
  return phases;
}

// Eight independent partial sums, which the compiler turns into vector code without reassociating anything.
float dot128(const float* x, const float* k) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < sinc_taps; i += 8) {
    for (int l = 0; l < 8; ++l) acc[l] += x[i + l] * k[i + l];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                                std::size_t chunk_frames) {
  if (input_rate == 0 || output_rate == 0) return std::unexpected(std::string("sample rates must be positive"));
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  if (!(ratio >= min_ratio && ratio <= max_ratio)) {
    return std::unexpected(std::string("resampling ratio out of range"));
  }
  if (chunk_frames == 0) return std::unexpected(std::string("chunk size must be positive"));
  SincResampler r;
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  r.ratio_ = ratio;
  r.chunk_frames_ = chunk_frames;
  const double cutoff = ratio < 1.0 ? 0.95 * ratio : 0.95;
  r.phases_ = std::make_shared<const std::vector<float>>(build_phases(cutoff));
  r.window_.assign(sinc_taps, 0.0f);
  r.window_start_ = -sinc_taps;
  return r;
}

std::uint64_t SincResampler::output_delay() const {
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(sinc_taps) * ratio_ / 2.0));
}

float SincResampler::evaluate(std::int64_t first_tap, std::uint32_t phase, float frac) const {
  const float* x = window_.data() + (first_tap - window_start_);
  const float* k0 = phases_->data() + static_cast<std::size_t>(phase) * sinc_taps;
  const float a = dot128(x, k0);
  if (frac == 0.0f) return a;
  const float b = dot128(x, k0 + sinc_taps);
  return a + (b - a) * frac;
}

void SincResampler::process_chunk(std::span<const float> chunk, std::vector<float>& out) {
  const std::size_t take = std::min(chunk.size(), chunk_frames_);
  window_.insert(window_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
  window_.resize(window_.size() + (chunk_frames_ - take), 0.0f);
  input_seen_ += chunk_frames_;

  const double seen = static_cast<double>(input_seen_);
  for (;;) {
    // Input time of this output, in input frames; j * in / out is exact for the integer rates we are given.
    const double at = static_cast<double>(next_output_) * input_rate_ / output_rate_;
    if (!(at < seen)) break;
    const double centre = at - sinc_taps / 2;
    const double whole = std::floor(centre);
    const double sub = (centre - whole) * sinc_oversampling;
    const double sub_whole = std::floor(sub);
    const auto phase = static_cast<std::uint32_t>(sub_whole);
    const auto frac = static_cast<float>(sub - sub_whole);
    const auto first_tap = static_cast<std::int64_t>(whole) - (sinc_taps / 2 - 1);
    out.push_back(evaluate(first_tap, phase, frac));
    ++next_output_;
  }

  // Drop the input no future output reaches.
  const double next_at = static_cast<double>(next_output_) * input_rate_ / output_rate_ - sinc_taps / 2;
  const std::int64_t keep_from = static_cast<std::int64_t>(std::floor(next_at)) - (sinc_taps / 2 - 1);
  if (keep_from > window_start_) {
    const auto drop = static_cast<std::size_t>(keep_from - window_start_);
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(std::min(drop, window_.size())));
    window_start_ = keep_from;
  }
}

}  // namespace murmia::audio
