// The waiters left behind when a capture did not end within its stop limit, and what each does with the late
// result once the capture thread finally ends: keep the recording as interrupted, settle a pending start, discard
// the capture's files, or drop the result. A joiner that vanished without sending counts as the failure "capture
// result worker disconnected", so every waiter still clears its flag and lets a deferred exit proceed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation/capture_controller.h"
#include "app/session/app_context.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::dictation {

// The received value, a panic as "capture thread panicked", a closed channel as "capture result worker
// disconnected".
CaptureResult receive_late_capture_result(CaptureResultReceiver& receiver);

// The dictation capture stopped at exit; its id is reserved in running_transcriptions.
struct ShutdownCaptureEnd {
  std::optional<platform::AppHandle> app;
  std::optional<RecordingId> recording_id;
  std::shared_ptr<session::AppContext> ctx;
};
void wait_shutdown_capture_end(CaptureResultReceiver receiver, ShutdownCaptureEnd context);

// A capture a dictation start took from its owner: the late result is only released.
void drain_late_capture_result(CaptureResultReceiver receiver);

// A comparison clip whose capture outlived the commit's stop. However the capture ends (a result, a panic, or a
// joiner gone without sending), its files go, the recording flag is cleared while the comparison still carries
// this nonce, a waiting exit may go on and the page hears the state.
struct CompareCaptureEnd {
  platform::AppHandle app;
  std::shared_ptr<CaptureDiscardGuard> guard;
  std::shared_ptr<session::AppContext> ctx;
  std::uint64_t nonce = 0;
};
void wait_compare_capture_end(CaptureResultReceiver receiver, CompareCaptureEnd context);

// A capture whose start was abandoned: its files go and its owner's running flag is cleared.
void wait_abandoned_capture_end(CaptureResultReceiver receiver, std::shared_ptr<CaptureDiscardGuard> guard,
                                std::shared_ptr<std::atomic<bool>> running);

// What an auxiliary owner does once its given-up capture has ended: clear its busy flag, tell the page.
using FinishAction = std::move_only_function<void()>;

// The finish action shared by a stop and its late waiter: whoever takes it out first runs it, under the cell's
// lock, so it runs at most once.
struct FinishActionCell {
  explicit FinishActionCell(FinishAction finish) : action(std::move(finish)) {}
  void run();

  std::mutex mutex;
  std::optional<FinishAction> action;
};

// An auxiliary capture (comparison, filter sample, input meter) given up after its stop ran out of time: once it
// ends (or its joiner is gone) the files go, the finish action runs and a deferred exit is tried.
struct AuxCaptureEnd {
  platform::AppHandle app;
  std::shared_ptr<CaptureDiscardGuard> guard;
  std::shared_ptr<FinishActionCell> finish;
  std::shared_ptr<session::AppContext> ctx;
};
void wait_aux_capture_end(CaptureResultReceiver receiver, AuxCaptureEnd context);

// A capture whose start was still pending at exit.
struct StaleCaptureEnd {
  std::optional<platform::AppHandle> app;
  RecordingId recording_id;
  std::shared_ptr<session::AppContext> ctx;
};
void wait_stale_capture_end(CaptureResultReceiver receiver, StaleCaptureEnd context);

// A dictation stopped at exit: an outcome becomes an interrupted recording with it, an error fails the row with
// Interrupted.
void handle_late_capture_failure(session::AppContext& ctx, const RecordingId& recording_id, CaptureResult result);
// A start pending at exit: while the exit runs and the row is still processing, as above and the active recording
// is cleared; otherwise settled as a stale capture.
void settle_pending_capture(session::AppContext& ctx, const RecordingId& recording_id, CaptureResult result);

}  // namespace murmia::dictation
