// The deferred exit's gate: the coordinated exit (app/shutdown) waits until no capture or clean-up is pending,
// and every worker that finishes a piece of capture clean-up asks here whether the program may now end or restart,
// exactly once. Also the two clean-ups of the running dictation's recording the cancel, capture and exit paths share.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/session/app_context.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "platform/clock.h"

namespace murmia::capture {

inline constexpr platform::Duration exit_cleanup_poll = std::chrono::milliseconds(100);
inline constexpr platform::Duration forced_exit_limit = std::chrono::seconds(30);

// True while `generation` is the running session's; 0 is never one.
inline bool is_current_generation(session::AppContext& ctx, std::uint64_t generation) {
  return generation != 0 && generation == ctx.dictation().session_generation();
}

// True once the exit has been handed to the main thread (by this call or an earlier one, or by the forced exit);
// false when no coordinated exit waits, the clean-up is still pending, or exit_flags_lock is busy. Only the call
// whose compare-and-set of exit_dispatched succeeds journals shutdown_cleanup_ready and dispatches. The caller
// must not hold exit_flags_lock.
bool complete_deferred_exit(const platform::AppHandle& app, session::AppContext& ctx);

// Forgets the running dictation's recording with its discard guard, insertion target (and its window mark) and
// pipeline signal, when `recording_id` is still the active one. Callers hold exit_flags_lock.
void clear_active_recording(session::AppContext& ctx, const RecordingId& recording_id);

// Deletes a cancelled recording under the history lock; when something remains (or the row is still a cancelled
// tombstone) a retry thread takes over. True when the clean-up finished now.
bool discard_cancelled_recording(session::AppContext& ctx, const RecordingId& recording_id);

// Carries out the stored request on the calling thread (the main thread, unless posting failed): exit with its
// code, restart, or, with none stored, journals shutdown_worker_unavailable.
void perform_exit_request(const platform::AppHandle& app, session::AppContext& ctx);

// Has the main thread carry out the stored request (perform_exit_request), or carries it out here when the main
// thread cannot be reached, logging `failure`.
void dispatch_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                   std::string_view failure);

}  // namespace murmia::capture
