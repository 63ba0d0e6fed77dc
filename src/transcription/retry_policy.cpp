/*
 * Decides how long an attempt may run, whether another may follow and how long to wait before it.
 * RetryPolicy::start fixes one deadline for the whole operation. begin_transcription_attempt then
 * counts each attempt, and next_retry_delay reads that count to choose the backoff, so it belongs
 * after a begun attempt. Durations are clamped at their limits instead of overflowing, so huge
 * settings act as very long times.
 */
#include "transcription/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmia::transcription {
namespace {

using Rep = Duration::rep;
constexpr Rep max_rep = std::numeric_limits<Rep>::max();
constexpr Rep ns_per_ms = 1'000'000;

// Never negative: once the deadline has passed it gives zero, which the callers test for.
Duration time_left(Instant deadline, Instant now) { return now < deadline ? deadline - now : Duration::zero(); }

}  // namespace

Duration saturating_ms(std::uint64_t ms) {
  // Compares in milliseconds, before the conversion to nanoseconds could overflow.
  if (ms > static_cast<std::uint64_t>(max_rep / ns_per_ms)) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<Rep>(ms)));
}

Duration saturating_seconds(double seconds) {
  // Written as a negated comparison so that NaN gives zero as well.
  if (!(seconds > 0.0)) return Duration::zero();
  const double ns = seconds * 1e9;
  // Converting a double that is out of range to an integer is undefined, so this test must come
  // first. It uses >= because max_rep may round up when it becomes a double.
  if (ns >= static_cast<double>(max_rep)) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<Rep>(ns)));
}

Duration saturating_add(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  return a + b;
}

Duration saturating_mul(Duration d, std::uint64_t factor) {
  if (d <= Duration::zero() || factor == 0) return Duration::zero();
  // Divides the limit instead of multiplying the duration, so the test itself cannot overflow.
  if (static_cast<std::uint64_t>(d.count()) > static_cast<std::uint64_t>(max_rep) / factor) return Duration::max();
  return Duration(d.count() * static_cast<Rep>(factor));
}

RetryPolicy RetryPolicy::start(const settings::RetrySettings& s, Instant now) {
  RetryPolicy p;
  p.connect_timeout = saturating_ms(s.connect_timeout_ms);
  p.request_timeout = saturating_ms(s.request_timeout_ms);
  p.initial_delay = saturating_ms(s.initial_retry_delay_ms);
  p.max_delay = saturating_ms(s.max_retry_delay_ms);
  p.total_timeout = saturating_ms(s.total_operation_timeout_ms);
  p.additional_retries = s.additional_retries;
  p.automatic_retries = s.automatic_retries;
  // total_timeout may already be Duration::max(), and a plain addition to now would then overflow.
  p.deadline = platform::Clock::saturating_add(now, p.total_timeout);
  p.attempts = 0;
  return p;
}

std::uint64_t RetryPolicy::max_attempts() const {
  // The first attempt is not a retry, hence the one added: 2 additional retries allow 3 attempts.
  // With automatic retries off it is a single attempt, whatever the other setting says.
  return automatic_retries ? static_cast<std::uint64_t>(additional_retries) + 1 : 1;
}

// The timeout grows with the audio: 60 s gives 60 * 2.5 * 1000 = 150000 ms, and
// attempt_timeout_base is added to that. request_timeout can only raise the result, the ceiling
// can only lower it, and the time left is applied last so that no attempt is planned past the
// deadline.
Result<AttemptPlan> begin_transcription_attempt(RetryPolicy& policy, Instant now, Duration audio_length) {
  if (!(now < policy.deadline)) return std::unexpected(AppError(ErrorKind::RetryDeadlineExceeded));
  if (policy.attempts >= policy.max_attempts()) return std::unexpected(AppError(ErrorKind::RetryDeadlineExceeded));
  policy.attempts += 1;
  const double audio_seconds = std::chrono::duration<double>(audio_length).count();
  const double scaled_ms = std::trunc(audio_seconds * 2.5 * 1000.0);
  Duration scaled = Duration::zero();
  if (scaled_ms > 0.0) {
    // The bound lies just under the largest 64-bit unsigned value, so the cast below it is always
    // in range.
    scaled = scaled_ms >= 1.8e19 ? Duration::max() : saturating_ms(static_cast<std::uint64_t>(scaled_ms));
  }
  scaled = saturating_add(scaled, attempt_timeout_base);
  Duration timeout = std::max(policy.request_timeout, scaled);
  timeout = std::min(timeout, Duration(attempt_timeout_ceiling));
  timeout = std::min(timeout, time_left(policy.deadline, now));
  if (timeout <= Duration::zero()) return std::unexpected(AppError(ErrorKind::RetryDeadlineExceeded));
  return AttemptPlan{policy.attempts, timeout};
}

std::expected<RetryDecision, AppError> next_retry_delay(const RetryPolicy& policy, const TranscriptionError& failure,
                                                        Instant now) {
  // When no retry is allowed the caller gets the failure itself, so the real cause is shown.
  // RetryDeadlineExceeded is kept for a retry that was allowed but has no time.
  if (!failure.retryable) return std::unexpected(failure.error);
  if (policy.attempts >= policy.max_attempts()) return std::unexpected(failure.error);
  const Duration left = time_left(policy.deadline, now);
  if (left <= Duration::zero()) return std::unexpected(AppError(ErrorKind::RetryDeadlineExceeded));

  Duration delay;
  // A connection that ended during the handshake gets its own fixed delay, without backoff or the
  // max_delay cap.
  if (failure.error.kind() == ErrorKind::ConnectionFailed &&
      classify_tls_error(failure.error.detail()) == FailureCategory::connect_eof) {
    delay = connect_eof_retry_delay;
  } else {
    // The first failure waits the initial delay and each later one doubles it. With 500 ms, the
    // third failure has n = 2, so 2000 ms, and 8% more makes 2160 ms. The zero test keeps the
    // unsigned subtraction from wrapping when no attempt has begun.
    const std::uint32_t n = std::min(policy.attempts == 0 ? 0u : policy.attempts - 1, max_backoff_exponent);
    Duration base = saturating_mul(policy.initial_delay, std::uint64_t{1} << n);
    base = std::min(base, policy.max_delay);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(base);
    const double s =
        static_cast<double>(secs.count()) +
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(base - secs).count()) / 1e9;
    delay = saturating_seconds(s + std::max(0.08 * s, 0.0));
    // Capped a second time, because the added 8% can lift a delay that was already at the limit
    // above it.
    delay = std::min(delay, policy.max_delay);
  }
  // The provider's delay can only lengthen the wait, and it may exceed max_delay.
  if (failure.retry_after && *failure.retry_after >= delay) delay = *failure.retry_after;
  // The wait must be strictly shorter than the time left, since an equal one would end at the
  // deadline with no time for the attempt. With 10 s left, a wait of 10 s is refused at once
  // instead of being slept through.
  if (delay < left) return RetryDecision{policy.attempts, delay};
  return std::unexpected(AppError(ErrorKind::RetryDeadlineExceeded));
}

bool sleep_unless_cancelled(Duration delay, const platform::CancelSignal& cancel) {
  if (cancel.is_cancelled()) return true;
  if (cancel.wait_for(delay)) return true;
  // Asked once more after the full wait, so a cancel that arrives just as the time runs out still
  // wins.
  return cancel.is_cancelled();
}

void wait_for_cancellation(const platform::CancelSignal& cancel) {
  // A wait that returns false is simply started again, so this returns only on a cancel and blocks
  // its thread until then.
  while (!cancel.wait_until(Instant::max())) {
  }
}

}  // namespace murmia::transcription
