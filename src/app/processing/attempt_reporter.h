// What one dictation's transcription attempts leave behind: the dictation's audio durations on its usage row,
// one attempt row with its usage row per finished attempt, and the session's transcribing and retryWaiting
// states. Storing never stops the transcription: a lost attempt goes to the usage-recovery queue and the first
// storage failure of the run waits in the run's failure slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "transcription/attempt_loop.h"

namespace murmia::processing {

// Holds at most one error: the first offered; later ones are dropped while it is full.
class FailureSlot {
 public:
  void offer(AppError error);
  std::optional<AppError> take();

 private:
  std::mutex mutex_;
  std::optional<AppError> error_;
};

namespace attempt_event {
struct AttemptStarted {
  std::uint32_t attempt = 1;
};
struct RetryPlanned {
  std::uint32_t attempt = 0;
  std::chrono::nanoseconds delay{0};
};
using AttemptFinished = transcription::FinishedAttempt;
}  // namespace attempt_event
using AttemptEvent =
    std::variant<attempt_event::AttemptStarted, attempt_event::RetryPlanned, attempt_event::AttemptFinished>;

struct AttemptReporter {
  explicit AttemptReporter(platform::AppHandle handle) : app(std::move(handle)) {}
  platform::AppHandle app;
  std::shared_ptr<session::AppContext> ctx;
  RecordingId recording_id;
  std::string model;  // billed on the usage rows
  std::shared_ptr<FailureSlot> error_slot = std::make_shared<FailureSlot>();
  std::int64_t prepared_duration_ms = 0;
  std::int64_t upload_duration_ms = 0;
  std::uint32_t attempt_offset = 0;  // attempts the recording had before this run
  // The session moves only while the run is still the dictation's: the run's signal is not set, the recording is
  // the active one and, when given, the generation (never 0) is the current one. A history retry gives none.
  platform::CancelSignal cancel;
  std::optional<std::uint64_t> generation;
  // Test seam: runs between the currency check and the apply, with exit_flags_lock held.
  std::function<void()> between_check_and_apply;
};

// Synchronous, short locks, never fails towards the caller.
void report_attempt_event(AttemptReporter& reporter, const AttemptEvent& event);

// The attempt number shown and stored: offset + attempt, held at the largest u32.
std::uint32_t shown_attempt(std::uint32_t offset, std::uint32_t attempt);

}  // namespace murmia::processing
