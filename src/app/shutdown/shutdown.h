// The coordinated exit: the first exit request of a run is kept and the thread "session-shutdown" stops every
// capture, then waits until no capture or clean-up is pending (or 30 s passed) before the main thread ends or
// restarts the program, exactly once (the gate is app/capture/deferred_exit.h).
#pragma once

#include <cstdint>
#include <memory>

#include "app/session/app_context_fwd.h"
#include "app/session/context_records.h"
#include "platform/app.h"

namespace murmia::shutdown {

// Keeps the first request of the run (kind ExitRequest::exit with `code`, or ExitRequest::restart) and starts
// "session-shutdown". A thread that cannot start puts the request back to none and journals
// shutdown_worker_unavailable; a later request starts over.
void begin_app_exit(const platform::AppHandle& app, std::uint32_t kind, std::int32_t code);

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
void stop_captures_for_exit(const platform::AppHandle& app, session::AppContext& ctx);

// The exit's part for the comparison: cancels a running comparison and stops its clip capture on a worker of its
// own, the recording flag set until the capture has ended (then cleared for that clip and published). Callers
// hold operation_lock.
void stop_compare_capture_for_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx);

}  // namespace murmia::shutdown
