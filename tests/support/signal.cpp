/*
 * Makes sine waves and measures one frequency by correlating samples with a cosine and a sine, so
 * the phase does not matter.
 */
#include "support/signal.h"

#include <cmath>
#include <numbers>

namespace murmia::testing {

std::vector<float> sine_wave(double hz, double rate, std::size_t n, double amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return s;
}

double amplitude_at(const std::vector<float>& samples, double hz, double rate, std::size_t from, std::size_t to) {
  double c = 0, q = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    c += samples[i] * std::cos(ph);
    q += samples[i] * std::sin(ph);
  }
  // Over whole cycles, N samples of amplitude A correlate to A*N/2, hence the factor 2/N.
  return 2.0 * std::hypot(c, q) / static_cast<double>(to - from);
}

}  // namespace murmia::testing
