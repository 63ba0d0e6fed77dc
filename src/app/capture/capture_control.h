// Starting a capture thread with its start time limit, and the timed stop of a capture whose output is given up.
// Every owner of the microphone starts its captures here; both calls block and belong on worker threads.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/capture_controller.h"
#include "app/session/app_context_fwd.h"
#include "audio/capture/capture_writer.h"

namespace murmia::capture {

inline constexpr platform::Duration capture_start_limit = std::chrono::seconds(8);
// After a start time-out, the pause on the installed clock before the caller goes on.
inline constexpr platform::Duration capture_start_timeout_pause = std::chrono::milliseconds(50);
// A watcher whose discard pass left files behind tries again this often, waiting one step longer each time.
inline constexpr int late_discard_retries = 5;
inline constexpr platform::Duration late_discard_retry_step = std::chrono::milliseconds(25);

struct CaptureStartFailure {
  AppError error;
  bool timed_out = false;  // no start report in time: the capture thread may still run
};
using CaptureStartOutcome = std::expected<std::shared_ptr<CaptureHandle>, CaptureStartFailure>;

// Called at most once, on another thread, after a timed-out capture thread has really ended.
using LateExitCallback = std::move_only_function<void()>;
// The capture thread's body; the capture writer unless a test hands in its own.
using CaptureBody = std::function<CaptureResult(audio::CaptureJob)>;

// Starts the capture thread and waits at most 8 s for its start report. Started: the handle (the callback is
// dropped unrun). A failure report: that error, once the thread was joined and its files deleted. No report in
// time, or a thread that ended without one: AudioCaptureFailed "microphone did not start in time", timed out; a
// watcher thread deletes the files and runs `late_exit` once the capture thread has ended; the call returns 50 ms
// after the time-out. A watcher that cannot start leaves the capture to itself and runs `late_exit` at once.
CaptureStartOutcome start_capture_thread(std::optional<std::string> device_id,
                                         std::optional<audio::CaptureOutput> output, LateExitCallback late_exit,
                                         CaptureBody body = {});

// The watcher's body: joins the capture thread without a limit, marks it finished, runs a discard pass (and up to
// five more, 25 ms × n apart, while files remain) and then the callback.
void watch_late_capture_exit(CaptureThread thread, std::shared_ptr<CaptureDiscardGuard> guard,
                             LateExitCallback late_exit);

// The timed stop of a capture whose files are not kept, such as the input meter's a capture start took away:
// success when the thread ended within 8 s with a finished capture (dropped, its files deleted); its own error or
// the stop's AudioCaptureFailed otherwise. meter_transition is cleared on return, or after a time-out by the late
// waiter once the capture thread has ended (its files are deleted then).
Result<void> stop_capture_thread(session::AppContext& ctx, std::shared_ptr<CaptureHandle> handle);

}  // namespace murmia::capture
