/*
 * Runs a transcription attempt again and again until one succeeds, the policy refuses another or
 * the operation is cancelled. Each round lets begin_transcription_attempt count the attempt and
 * set its timeout, and after a failure next_retry_delay turns the error into a wait or into the
 * final answer. Both work on the same policy object, so its attempt count carries over from round
 * to round. The hooks are optional and are told of each step as it happens.
 */
#include "transcription/attempt_loop.h"

#include <chrono>

namespace murmia::transcription {
namespace {

std::int64_t elapsed_ms(Instant since) {
  const auto elapsed = platform::sys_clock().now() - since;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void report(const AttemptLoopHooks& hooks, FinishedAttempt finished) {
  if (hooks.attempt_finished) hooks.attempt_finished(finished);
}

}  // namespace

Result<TranscriptionResult> run_transcription_attempts(RetryPolicy& policy, Duration audio_length,
                                                       const platform::CancelSignal& cancel, const AttemptFn& attempt,
                                                       const AttemptLoopHooks& hooks) {
  const AppError cancelled(ErrorKind::Cancelled);
  for (;;) {
    // Checked before the policy is touched, so a cancel at this point uses up no attempt and calls
    // no hook.
    if (cancel.is_cancelled()) return std::unexpected(cancelled);
    auto plan = begin_transcription_attempt(policy, platform::sys_clock().now(), audio_length);
    if (!plan) return std::unexpected(plan.error());
    const Instant began = platform::sys_clock().now();
    if (hooks.attempt_started) hooks.attempt_started(plan->attempt, plan->timeout);
    auto outcome = attempt(plan->timeout);
    // The signal is read again after the attempt, so a cancel overrides even a success. An attempt
    // that itself reports Cancelled is treated the same way, without a retry.
    const bool was_cancelled =
        cancel.is_cancelled() || (!outcome && outcome.error().error.kind() == ErrorKind::Cancelled);
    if (was_cancelled) {
      // The transcript of an answer that came after the cancel is dropped, but its cost is kept.
      FinishedAttempt finished{plan->attempt, "cancelled", elapsed_ms(began), "cancelled", {}, {}, {}};
      if (outcome) {
        finished.http_status = 200;
        finished.cost_usd = outcome->cost_usd;
        finished.estimated_openai_cost_usd = outcome->estimated_openai_cost_usd;
      }
      report(hooks, std::move(finished));
      return std::unexpected(cancelled);
    }
    if (outcome) {
      report(hooks, {plan->attempt, "success", elapsed_ms(began), std::nullopt, 200, outcome->cost_usd,
                     outcome->estimated_openai_cost_usd});
      return std::move(*outcome);
    }
    const TranscriptionError& failure = outcome.error();
    // Both failure hooks run before the retry decision, so the last failure is reported too, even
    // when no retry follows.
    if (hooks.attempt_failed) hooks.attempt_failed(plan->attempt, failure);
    report(hooks, {plan->attempt, "error", elapsed_ms(began),
                   std::string(failure_category_name(failure_category(failure.error))), failure.http_status,
                   failure.cost_usd, failure.estimated_openai_cost_usd});
    auto decision = next_retry_delay(policy, failure, platform::sys_clock().now());
    if (!decision) return std::unexpected(decision.error());
    if (hooks.retry_planned) hooks.retry_planned(*decision);
    // A cancel during the wait ends the loop without another attempt_finished, because the failed
    // attempt has already been reported.
    if (sleep_unless_cancelled(decision->delay, cancel)) return std::unexpected(cancelled);
  }
}

}  // namespace murmia::transcription
