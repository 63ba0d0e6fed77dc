// The attempt loop of a transcription operation over the retry policy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "transcription/retry_policy.h"
#include "transcription/transcription_request.h"

namespace murmia::transcription {

// An attempt that ran, once it is over. An answer that arrives after the cancel still tells its status and
// costs (the provider has billed it), under the outcome "cancelled".
struct FinishedAttempt {
  std::uint32_t attempt = 0;
  std::string outcome;  // "success", "error" or "cancelled"
  std::int64_t latency_ms = 0;
  std::optional<std::string> error_category;  // a failure category's name, or "cancelled"
  std::optional<std::uint16_t> http_status;
  std::optional<double> cost_usd;
  std::optional<double> estimated_openai_cost_usd;
};

// What a caller wants to hear of the attempts (the dictation reports them to the session and the history).
struct AttemptLoopHooks {
  std::function<void(std::uint32_t attempt, Duration timeout)> attempt_started;
  std::function<void(std::uint32_t attempt, const TranscriptionError& failure)> attempt_failed;
  std::function<void(const RetryDecision& decision)> retry_planned;
  // After every attempt that began, before a failed one's retry is planned.
  std::function<void(const FinishedAttempt& finished)> attempt_finished;
};

using AttemptFn = std::function<std::expected<TranscriptionResult, TranscriptionError>(Duration timeout)>;

// The calling order both callers follow: begin an attempt, run it (it must honour `cancel`), and on a failure
// decide and wait for the next one. Cancellation wins ties and ends the operation as Cancelled at once, during
// an attempt or during the wait between attempts.
Result<TranscriptionResult> run_transcription_attempts(RetryPolicy& policy, Duration audio_length,
                                                       const platform::CancelSignal& cancel, const AttemptFn& attempt,
                                                       const AttemptLoopHooks& hooks = {});

}  // namespace murmia::transcription
