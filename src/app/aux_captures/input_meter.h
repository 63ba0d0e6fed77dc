// The input meter of the audio settings page: a meter-only capture of the selected microphone that runs while the
// page wants it (each page instance names itself with an owner token) and nothing else needs the microphone.
// Every other owner takes it away with take_meter_capture before it opens its own capture.
//
// Lock order: operation_lock, then at most one of the meter slot and meter_owner. The settings lock alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/capture/capture_controller.h"
#include "app/capture/capture_start_claim.h"
#include "app/session/app_context_fwd.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace murmia::aux_captures {

// The command: true when a meter capture now runs for this request, false when refused or overtaken, or the
// capture's error. The device work runs on the blocking pool.
Result<bool> start_input_meter(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                               platform::Runtime& runtime, std::string owner, capture::StartProbe probe = {});

// The command: stops the meter only when `owner` is the current owner; otherwise nothing changes.
Result<void> stop_input_meter(std::shared_ptr<session::AppContext> ctx, platform::Runtime& runtime, std::string owner);

// The blocking stop behind stop_input_meter.
Result<void> stop_input_meter_capture(session::AppContext& ctx, const std::string& owner);

// Takes the meter's capture out (the caller stops it), makes a meter start in flight stale and forgets the owner.
// Takes only the meter's own locks, so it may be called under operation_lock.
std::shared_ptr<capture::CaptureHandle> take_meter_capture(session::AppContext& ctx);

// The timed stop of a taken meter capture; meter_transition is cleared once the capture has ended (by the late
// waiter after a time-out).
Result<void> stop_meter_capture(session::AppContext& ctx, std::shared_ptr<capture::CaptureHandle> handle);

// The exit's part: forgets the owner and stops a stored meter capture on a worker of its own.
void stop_input_meter_for_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx);

}  // namespace murmia::aux_captures
