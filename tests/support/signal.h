// Test signals and their measurement: a sine wave, and how strong one frequency is in a stretch of samples.
#pragma once

#include <cstddef>
#include <vector>

namespace murmia::testing {

// `n` samples of a sine at `hz`, sampled at `rate`, with peak `amplitude`.
std::vector<float> sine_wave(double hz, double rate, std::size_t n, double amplitude);

// Amplitude of the `hz` component of `samples` (sampled at `rate`) over [from, to), by projecting onto sine and
// cosine.
double amplitude_at(const std::vector<float>& samples, double hz, double rate, std::size_t from, std::size_t to);

}  // namespace murmia::testing
