// The coordinated exit: the first exit request of a run is kept and the thread "session-shutdown" waits until no
// capture or clean-up is pending (or 30 s passed) before the main thread ends or restarts the program, exactly
// once. Also the two clean-ups of the running dictation's recording the cancel, capture and exit paths share.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/session/app_context.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "platform/clock.h"

namespace murmia::session {

inline constexpr platform::Duration exit_cleanup_poll = std::chrono::milliseconds(100);
inline constexpr platform::Duration forced_exit_limit = std::chrono::seconds(30);

// True while `generation` is the running session's; 0 is never one.
inline bool is_current_generation(AppContext& ctx, std::uint64_t generation) {
  return generation != 0 && generation == ctx.dictation().session_generation();
}

// Keeps the first request of the run (kind ExitRequest::exit with `code`, or ExitRequest::restart) and starts
// "session-shutdown". A thread that cannot start puts the request back to none and journals
// shutdown_worker_unavailable; a later request starts over.
void begin_app_exit(const platform::AppHandle& app, std::uint32_t kind, std::int32_t code);

// True once the exit has been handed to the main thread (by this call or an earlier one, or by the forced exit);
// false when no coordinated exit waits, the clean-up is still pending, or exit_flags_lock is busy. Only the call
// whose compare-and-set of exit_dispatched succeeds journals shutdown_cleanup_ready and dispatches. The caller
// must not hold exit_flags_lock.
bool complete_deferred_exit(const platform::AppHandle& app, AppContext& ctx);

// Forgets the running dictation's recording with its discard guard, insertion target (and its window mark) and
// pipeline signal, when `recording_id` is still the active one. Callers hold exit_flags_lock.
void clear_active_recording(AppContext& ctx, const RecordingId& recording_id);

// Deletes a cancelled recording under the history lock; when something remains (or the row is still a cancelled
// tombstone) a retry thread takes over. True when the clean-up finished now.
bool discard_cancelled_recording(AppContext& ctx, const RecordingId& recording_id);

// Carries out the stored request on the calling thread (the main thread, unless posting failed): exit with its
// code, restart, or, with none stored, journals shutdown_worker_unavailable.
void perform_exit_request(const platform::AppHandle& app, AppContext& ctx);

// The body of "session-shutdown": the exit's capture stop, then complete_deferred_exit at once and every 100 ms;
// after 30 s the exit is forced, unless it was dispatched meanwhile.
void request_exit_after_capture_cleanup(const platform::AppHandle& app);

// The first pass of the exit clean-up, holding exit_flags_lock throughout and operation_lock while the captures
// are taken: journals shutdown_started once, sets exit_in_progress and exit_cleanup_requested, raises
// session_generation and sets start_cancelled; cancels the pipeline and every history retry; hands each capture
// (dictation, filter sample, comparison, input meter) to a stop worker of its own with its busy flag set, or
// stores a dictation recording nothing captures any more as interrupted; forgets the active recording, its
// output and insertion target and applies Shutdown. Then the overlay is hidden, the state published, and
// shutdown_cleanup_deferred journalled while clean-up is pending. Nothing once the exit was forced. Never waits
// for a capture.
void stop_captures_for_exit(const platform::AppHandle& app, AppContext& ctx);

// The exit's part for the comparison: cancels a running comparison and stops its clip capture on a worker of its
// own, the recording flag set until the capture has ended (then cleared for that clip and published). Callers
// hold operation_lock.
void stop_compare_capture_for_exit(const platform::AppHandle& app, const std::shared_ptr<AppContext>& ctx);

}  // namespace murmia::session
