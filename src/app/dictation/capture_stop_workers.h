// The worker threads that stop a capture on behalf of someone who cannot wait for it: the exit's stop of the
// dictation capture, the stop of a capture start that was still pending at exit, and the stop of a capture a
// dictation start took from its owner. Each stops within its limit and, when the capture outlives it, leaves the
// matching late-result waiter behind.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/capture/capture_controller.h"
#include "app/session/app_context_fwd.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::dictation {

// The dictation capture taken at exit; its recording id (the active one at that moment) is already reserved in
// running_transcriptions and capture_stopping is set.
struct ShutdownCaptureStop {
  platform::AppHandle app;
  std::shared_ptr<session::AppContext> ctx;
  std::shared_ptr<capture::CaptureHandle> handle;
  std::optional<RecordingId> recording_id;
  platform::Duration limit = capture::capture_stop_limit;
};
// In time the result settles the recording as interrupted (with its audio when the capture produced one), the id
// leaves running_transcriptions and capture_stopping is cleared; a stop that failed stores it as interrupted too; after
// the limit the row is stored as interrupted and the late waiter does the rest. Either way the deferred exit is then
// tried.
void run_shutdown_capture_stop_worker(ShutdownCaptureStop context);

// A capture whose start was still pending when the exit began; capture_starting is set.
struct PendingCaptureStop {
  std::optional<platform::AppHandle> app;
  std::shared_ptr<session::AppContext> ctx;
  std::shared_ptr<capture::CaptureHandle> handle;
  RecordingId recording_id;
};
// In time the pending capture is settled and capture_starting cleared; after 8 s the stale waiter does both.
void run_session_shutdown_worker(PendingCaptureStop context);

// A filter sample or comparison capture a dictation start took away: its files are given up and the result dropped.
void run_capture_stop_worker(std::shared_ptr<capture::CaptureHandle> handle);

// Stores the recording, when there is one, as interrupted; a failure is logged and the exit goes on.
void persist_interrupted_at_shutdown(session::AppContext& ctx, const std::optional<RecordingId>& recording_id);

// Hands the dictation capture to the exit's stop worker on an unnamed thread, setting capture_stopping and
// reserving the id in running_transcriptions. Callers hold exit_flags_lock and the dictation slot. A thread that
// cannot start counts the capture as done at once: told to stop, the row stored as interrupted (its files stay),
// the flags undone.
void start_shutdown_capture_stop(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                                 std::shared_ptr<capture::CaptureHandle> handle,
                                 std::optional<RecordingId> recording_id);

}  // namespace murmia::dictation
