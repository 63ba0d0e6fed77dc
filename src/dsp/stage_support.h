// Small helpers the audio processing stages share.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/app_error.h"
#include "platform/clock.h"

namespace murmia::dsp {

inline AppError processing_failed(const char* detail) { return AppError(ErrorKind::AudioProcessingFailed, detail); }

// Every sample is checked, without an early exit, so the loop stays one vectorised pass.
inline bool all_finite(std::span<const float> samples) {
  bool ok = true;
  for (const float x : samples) ok &= std::isfinite(x);
  return ok;
}

// Milliseconds on the program's clock since `since`; 0 when the clock has not moved on.
inline std::uint64_t elapsed_ms(platform::Instant since) {
  const auto d = platform::sys_clock().now() - since;
  return d.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
                       : 0;
}

}  // namespace murmia::dsp
