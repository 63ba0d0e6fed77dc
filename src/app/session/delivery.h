// The hand-over of a finished dictation's text to delivery: the session completes and rests again before the
// exit-flags lock, taken by the pipeline's last currency check, is released; then the text is typed into the
// dictation's target on a thread of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "app/session/app_context.h"
#include "platform/app.h"

namespace murmia::session {

// `exit_flags` must hold ctx.exit_flags_lock; it is released here, on the calling thread. Sets delivery_running,
// applies Succeeded then Dismiss (refusals ignored), forgets the active recording with its discard guard and
// pipeline signal, takes the insertion target, releases the lock, asks for the overlay hide, publishes the state
// once and starts the delivery thread, which clears delivery_running when the text is typed.
void spawn_insertion_worker(const platform::AppHandle& app, AppContext& ctx, std::uint64_t generation,
                            std::string recording_id, std::string text,
                            std::unique_lock<platform::RankedMutex>&& exit_flags);

}  // namespace murmia::session
