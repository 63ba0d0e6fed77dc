// How long each transcription attempt may take, whether a failed attempt is tried again, how long to wait
// before it, and when the whole operation has run out of time. Every duration from the settings or from a
// provider saturates: a huge value means "as long as representable", never an overflow.
#pragma once

#include <cstdint>
#include <expected>

#include "core/app_error.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"
#include "transcription/provider_error.h"

namespace murmia::transcription {

using platform::Instant;

// Milliseconds of a setting as a duration, held at the largest duration instead of overflowing.
Duration saturating_ms(std::uint64_t ms);
// Seconds as a 64-bit float to a duration: negative and NaN give zero, too large gives the largest.
Duration saturating_seconds(double seconds);
Duration saturating_add(Duration a, Duration b);
Duration saturating_mul(Duration d, std::uint64_t factor);

inline constexpr Duration attempt_timeout_base = std::chrono::milliseconds(20'000);
inline constexpr Duration attempt_timeout_ceiling = std::chrono::seconds(900);
inline constexpr std::uint32_t max_backoff_exponent = 8;
inline constexpr Duration connect_eof_retry_delay = std::chrono::nanoseconds(86'400'000);

// One per transcription operation; never reused.
struct RetryPolicy {
  Duration connect_timeout{};
  Duration request_timeout{};
  Duration initial_delay{};
  Duration max_delay{};
  Duration total_timeout{};
  std::uint32_t additional_retries = 0;
  bool automatic_retries = true;
  Instant deadline{};
  std::uint32_t attempts = 0;

  static RetryPolicy start(const settings::RetrySettings& settings, Instant now);
  std::uint64_t max_attempts() const;
};

struct AttemptPlan {
  std::uint32_t attempt = 0;  // 1 for the first attempt
  Duration timeout{};
};

struct RetryDecision {
  std::uint32_t attempt = 0;  // the attempt that failed
  Duration delay{};
};

// Counts the attempt; RetryDeadlineExceeded when the operation is out of time or attempts.
Result<AttemptPlan> begin_transcription_attempt(RetryPolicy& policy, Instant now, Duration audio_length);
// A retry decision, or the error that ends the operation.
std::expected<RetryDecision, AppError> next_retry_delay(const RetryPolicy& policy, const TranscriptionError& failure,
                                                        Instant now);
// Waits `delay` on the installed clock; true when the operation was cancelled (before, during or by the end).
bool sleep_unless_cancelled(Duration delay, const platform::CancelSignal& cancel);
// Returns once the operation is cancelled.
void wait_for_cancellation(const platform::CancelSignal& cancel);

}  // namespace murmia::transcription
