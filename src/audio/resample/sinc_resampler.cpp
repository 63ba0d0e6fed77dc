#include "audio/resample/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Four floats worked on at once, each lane with a multiply and an add of its own.
using Lanes = float __attribute__((vector_size(16)));

Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One output's eight partial sums: lane l of `lo` holds taps l, l + 8, l + 16 …, lane l of `hi` taps l + 4,
// l + 12 …; they are joined in a fixed order.
float join_lanes(Lanes lo, Lanes hi) {
  return ((lo[0] + hi[0]) + (lo[1] + hi[1])) + ((lo[2] + hi[2]) + (lo[3] + hi[3]));
}

// The 128-tap sums of four outputs, worked on side by side so that no add waits for the one before it. Each
// output gets the same sums, in the same order, as it would alone, so batching changes no bit of the result.
// Written out by hand: the compiler keeps eight named sums in registers, where an array would go through memory.
void dot128x4(const float* const* x, const float* const* k, float* result) {
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  const float *k0 = k[0], *k1 = k[1], *k2 = k[2], *k3 = k[3];
  Lanes lo0 = {}, hi0 = {}, lo1 = {}, hi1 = {}, lo2 = {}, hi2 = {}, lo3 = {}, hi3 = {};
  for (int i = 0; i < sinc_taps; i += 8) {
    lo0 += load_lanes(x0 + i) * load_lanes(k0 + i);
    hi0 += load_lanes(x0 + i + 4) * load_lanes(k0 + i + 4);
    lo1 += load_lanes(x1 + i) * load_lanes(k1 + i);
    hi1 += load_lanes(x1 + i + 4) * load_lanes(k1 + i + 4);
    lo2 += load_lanes(x2 + i) * load_lanes(k2 + i);
    hi2 += load_lanes(x2 + i + 4) * load_lanes(k2 + i + 4);
    lo3 += load_lanes(x3 + i) * load_lanes(k3 + i);
    hi3 += load_lanes(x3 + i + 4) * load_lanes(k3 + i + 4);
  }
  result[0] = join_lanes(lo0, hi0);
  result[1] = join_lanes(lo1, hi1);
  result[2] = join_lanes(lo2, hi2);
  result[3] = join_lanes(lo3, hi3);
}

// The sums of `count` (one to four) outputs; the slots past `count` repeat the first and are not answered.
void dot128(const float* const* x, const float* const* k, std::size_t count, float* result) {
  const float* xs[4] = {x[0], x[0], x[0], x[0]};
  const float* ks[4] = {k[0], k[0], k[0], k[0]};
  for (std::size_t o = 1; o < count; ++o) {
    xs[o] = x[o];
    ks[o] = k[o];
  }
  float sums[4];
  dot128x4(xs, ks, sums);
  std::copy_n(sums, count, result);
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
  if (input_rate % output_rate == 0) r.step_ = input_rate / output_rate;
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

void SincResampler::evaluate(std::span<const OutputPoint> points, std::vector<float>& out) const {
  const float* x[4];
  const float* k[4];
  float a[4];
  float b[4];
  std::size_t between[4];  // the outputs between two tabulated positions, which need the second sum too
  std::size_t count = 0;
  for (std::size_t o = 0; o < points.size(); ++o) {
    x[o] = window_.data() + (points[o].first_tap - window_start_);
    k[o] = phases_->data() + static_cast<std::size_t>(points[o].phase) * sinc_taps;
    if (points[o].frac != 0.0f) between[count++] = o;
  }
  if (points.empty()) return;
  dot128(x, k, points.size(), a);
  if (count > 0) {
    const float* xb[4];
    const float* kb[4];
    for (std::size_t i = 0; i < count; ++i) {
      xb[i] = x[between[i]];
      kb[i] = k[between[i]] + sinc_taps;
    }
    float sums[4];
    dot128(xb, kb, count, sums);
    for (std::size_t i = 0; i < count; ++i) b[between[i]] = sums[i];
  }
  for (std::size_t o = 0; o < points.size(); ++o) {
    const float frac = points[o].frac;
    out.push_back(frac == 0.0f ? a[o] : a[o] + (b[o] - a[o]) * frac);
  }
}

void SincResampler::process_chunk(std::span<const float> chunk, std::vector<float>& out) {
  const std::size_t take = std::min(chunk.size(), chunk_frames_);
  window_.insert(window_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
  window_.resize(window_.size() + (chunk_frames_ - take), 0.0f);
  input_seen_ += chunk_frames_;

  OutputPoint points[4];
  std::size_t held = 0;
  auto add = [&](const OutputPoint& p) {
    points[held++] = p;
    if (held == 4) {
      evaluate(points, out);
      held = 0;
    }
  };
  if (step_ > 0) {
    // Every output falls on an input frame: the position below is then always whole, with no fraction.
    for (; next_output_ * step_ < input_seen_; ++next_output_) {
      const auto at = static_cast<std::int64_t>(next_output_ * step_);
      add({at - sinc_taps / 2 - (sinc_taps / 2 - 1), 0, 0.0f});
    }
  } else {
    const double seen = static_cast<double>(input_seen_);
    for (;; ++next_output_) {
      // Input time of this output, in input frames; j * in / out is exact for the integer rates we are given.
      const double at = static_cast<double>(next_output_) * input_rate_ / output_rate_;
      if (!(at < seen)) break;
      const double centre = at - sinc_taps / 2;
      const double whole = std::floor(centre);
      const double sub = (centre - whole) * sinc_oversampling;
      const double sub_whole = std::floor(sub);
      add({static_cast<std::int64_t>(whole) - (sinc_taps / 2 - 1), static_cast<std::uint32_t>(sub_whole),
           static_cast<float>(sub - sub_whole)});
    }
  }
  evaluate(std::span<const OutputPoint>(points, held), out);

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
