// The attempt loop of a transcription operation over the retry policy.
#pragma once

#include <functional>

#include "transcription/retry_policy.h"
#include "transcription/transcription_request.h"

namespace murmia::transcription {

// What a caller wants to hear of the attempts (the dictation reports them to the session and the history).
struct AttemptLoopHooks {
  std::function<void(std::uint32_t attempt, Duration timeout)> attempt_started;
  std::function<void(std::uint32_t attempt, const TranscriptionError& failure)> attempt_failed;
  std::function<void(const RetryDecision& decision)> retry_planned;
};

using AttemptFn = std::function<std::expected<TranscriptionResult, TranscriptionError>(Duration timeout)>;

// The calling order both callers follow: begin an attempt, run it (it must honour `cancel`), and on a failure
// decide and wait for the next one. Cancellation wins ties and ends the operation as Cancelled at once, during
// an attempt or during the wait between attempts.
Result<TranscriptionResult> run_transcription_attempts(RetryPolicy& policy, Duration audio_length,
                                                       const platform::CancelSignal& cancel, const AttemptFn& attempt,
                                                       const AttemptLoopHooks& hooks = {});

}  // namespace murmia::transcription
