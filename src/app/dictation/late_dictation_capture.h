// The late-result waiters of the dictation's own captures, once the capture thread outlived its stop at exit: keep
// the recording as interrupted or settle a pending start. A joiner that vanished without sending counts as the
// failure "capture result worker disconnected" (app/capture/late_capture.h), so every waiter still clears its
// flag and lets a deferred exit proceed.
#pragma once

#include <memory>
#include <optional>

#include "app/capture/capture_controller.h"
#include "app/session/app_context_fwd.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::dictation {

// The dictation capture stopped at exit; its id is reserved in running_transcriptions.
struct ShutdownCaptureEnd {
  std::optional<platform::AppHandle> app;
  std::optional<RecordingId> recording_id;
  std::shared_ptr<session::AppContext> ctx;
};
void wait_shutdown_capture_end(capture::CaptureResultReceiver receiver, ShutdownCaptureEnd context);

// A capture whose start was still pending at exit.
struct StaleCaptureEnd {
  std::optional<platform::AppHandle> app;
  RecordingId recording_id;
  std::shared_ptr<session::AppContext> ctx;
};
void wait_stale_capture_end(capture::CaptureResultReceiver receiver, StaleCaptureEnd context);

// A dictation stopped at exit: an outcome becomes an interrupted recording with it, an error fails the row with
// Interrupted.
void handle_late_capture_failure(session::AppContext& ctx, const RecordingId& recording_id,
                                 capture::CaptureResult result);
// A start pending at exit: while the exit runs and the row is still processing, as above and the active recording
// is cleared; otherwise settled as a stale capture.
void settle_pending_capture(session::AppContext& ctx, const RecordingId& recording_id, capture::CaptureResult result);

}  // namespace murmia::dictation
