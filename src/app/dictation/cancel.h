// Cancelling the dictation from whatever it is doing, and stopping the capture of a cancelled dictation on a
// thread of its own so a cancel never waits for the audio device. A cancel always ends in success: a stale
// guarded request, a session with nothing to cancel and a refused event all end without further effect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/capture/capture_controller.h"
#include "app/session/app_context_fwd.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::dictation {

namespace cancel_request {
// Commands, Escape and the shortcut hand-over: cancel whatever runs.
struct Unconditional {};
// The overlay snapshot the user clicked on; applies only while that snapshot is still the current one.
struct Guarded {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};
}  // namespace cancel_request
using CancelRequest = std::variant<cancel_request::Unconditional, cancel_request::Guarded>;

// Holds exit_flags_lock and operation_lock for the whole cancel; callers hold no lock of the context.
void cancel_session(const platform::AppHandle& app, CancelRequest request);

// What the controller thread of a cancelled capture owns; the waiter gets the same without the handle.
struct CancelledCapture {
  std::optional<platform::AppHandle> app;
  std::optional<RecordingId> recording_id;
  std::shared_ptr<session::AppContext> ctx;
};

// The controller thread's body: the bounded 8 s stop; in time, the capture is finished here, else the waiter
// left behind finishes it and capture_stopping stays set until then.
void stop_cancelled_capture(CancelledCapture context, std::shared_ptr<capture::CaptureHandle> handle);
// Removes what a finished capture wrote, discards the recording, clears capture_stopping and lets a deferred exit
// proceed. Takes exit_flags_lock itself.
void finish_cancelled_capture(session::AppContext& ctx, const std::optional<platform::AppHandle>& app,
                              std::optional<RecordingId> recording_id, capture::CaptureResult result);
// The late waiter: a closed channel is finished as "capture result worker disconnected".
void wait_cancelled_capture_end(capture::CaptureResultReceiver receiver, CancelledCapture context);

}  // namespace murmia::dictation
