// Giving up an auxiliary owner's capture (filter sample, input meter) that nobody will use: its files go, the
// capture thread is stopped within 8 s, and the owner's finish action runs exactly once, here or, after a
// time-out, when the capture thread finally ends.
#pragma once

#include <functional>
#include <memory>

#include "app/session/app_context.h"
#include "app/session/capture_controller.h"
#include "platform/app.h"

namespace murmia::session {

using FinishAction = std::move_only_function<void()>;

// Runs on the calling thread; blocks up to the stop limit.
void stop_auxiliary_capture(const platform::AppHandle& app, std::shared_ptr<AppContext> ctx,
                            std::shared_ptr<CaptureHandle> handle, FinishAction finish);

// stop_auxiliary_capture on an unnamed thread of its own, as the exit does for each auxiliary capture. A thread
// that cannot start stops the capture here.
void run_aux_capture_stop_worker(const platform::AppHandle& app, std::shared_ptr<AppContext> ctx,
                                 std::shared_ptr<CaptureHandle> handle, FinishAction finish);

}  // namespace murmia::session
