// The hand-over of a finished dictation's text to delivery, and the delivery itself: on a thread of its own and
// under the one delivery lock, the text is typed into the window that was in front when the dictation began or
// was stopped, or put on the clipboard with a stated reason; the outcome is told on the main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/delivery/clipboard.h"
#include "app/delivery/insertion_target.h"
#include "app/session/app_context_fwd.h"
#include "app/session/context_records.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::delivery {

// Everything one delivery owns, fixed at hand-over time.
// A transcript at least this long hands its memory back to the system after its delivery.
inline constexpr std::size_t long_transcript_bytes = 256 * 1024;

struct DeliveryJob {
  platform::AppHandle app;
  std::optional<session::InsertionTarget> captured;  // as taken from the context (its mark is removed at the end)
  std::optional<session::InsertionTarget> target;    // the same, or none when it is one of the program's own windows
  OwnWindows own;
  std::string insertion_mode;
  std::string hotkey;
  std::string transcript;
  RecordingId recording_id;
  std::uint64_t generation = 0;
};

// `exit_flags` must hold ctx.exit().exit_flags_lock(); it is released here, on the calling thread. Sets delivery_running,
// applies Succeeded then Dismiss (refusals ignored), forgets the active recording with its discard guard and
// pipeline signal, copies the hotkey and insertion mode and takes the insertion target under the settings lock,
// releases the lock, asks for the overlay hide, publishes the state once and starts the delivery thread. A thread
// that cannot start clears the flag and the mark and publishes Failed (the history row keeps the text).
void spawn_insertion_worker(const platform::AppHandle& app, session::AppContext& ctx, std::uint64_t generation,
                            RecordingId recording_id, std::string text,
                            std::unique_lock<platform::RankedMutex>&& exit_flags);

// The delivery thread's body; answers the outcome it posted to the main thread.
InsertionOutcome deliver_transcript(const DeliveryJob& job);
// True once the session generation moved on from the job's.
bool delivery_cancelled(session::AppContext& ctx, std::uint64_t generation);

// Main thread: the notification (when notifications are on and the outcome has a text) and the front-end event.
void publish_insertion_outcome(const platform::AppHandle& app, const RecordingId& recording_id,
                               const InsertionOutcome& outcome);

}  // namespace murmia::delivery
