#include "transcription/attempt_loop.h"

namespace murmia::transcription {

Result<TranscriptionResult> run_transcription_attempts(RetryPolicy& policy, Duration audio_length,
                                                       const platform::CancelSignal& cancel, const AttemptFn& attempt,
                                                       const AttemptLoopHooks& hooks) {
  const AppError cancelled(ErrorKind::Cancelled);
  for (;;) {
    if (cancel.is_cancelled()) return std::unexpected(cancelled);
    auto plan = begin_transcription_attempt(policy, platform::sys_clock().now(), audio_length);
    if (!plan) return std::unexpected(plan.error());
    if (hooks.attempt_started) hooks.attempt_started(plan->attempt, plan->timeout);
    auto outcome = attempt(plan->timeout);
    if (cancel.is_cancelled()) return std::unexpected(cancelled);
    if (outcome) return std::move(*outcome);
    if (hooks.attempt_failed) hooks.attempt_failed(plan->attempt, outcome.error());
    if (outcome.error().error.kind() == ErrorKind::Cancelled) return std::unexpected(cancelled);
    auto decision = next_retry_delay(policy, outcome.error(), platform::sys_clock().now());
    if (!decision) return std::unexpected(decision.error());
    if (hooks.retry_planned) hooks.retry_planned(*decision);
    if (sleep_unless_cancelled(decision->delay, cancel)) return std::unexpected(cancelled);
  }
}

}  // namespace murmia::transcription
