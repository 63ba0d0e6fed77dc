// Giving up an auxiliary owner's capture (model comparison, filter sample, input meter) that nobody will use: its
// files go, the capture thread is stopped within 8 s, and the owner's finish action runs exactly once, here or,
// after a time-out, when the capture thread finally ends.
#pragma once

#include <memory>

#include "app/capture/capture_controller.h"
#include "app/capture/late_capture.h"
#include "app/session/app_context_fwd.h"
#include "platform/app.h"

namespace murmia::capture {

// Runs on the calling thread; blocks up to the stop limit. Does not try the deferred exit itself: the exit's next
// check sees the cleared flag (the late waiter does try it).
void stop_auxiliary_capture(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                            std::shared_ptr<CaptureHandle> handle, FinishAction finish);

// stop_auxiliary_capture on an unnamed thread of its own, as the exit does for each auxiliary capture. Never waits
// on the calling thread: when the thread cannot start, the capture is told to stop and given up, and the finish
// action runs at once (a capture that still hangs is covered by the exit's forced limit).
void run_aux_capture_stop_worker(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                 std::shared_ptr<CaptureHandle> handle, FinishAction finish);

}  // namespace murmia::capture
