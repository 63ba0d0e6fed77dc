// The waiters left behind when a capture did not end within its stop limit, and what each does with the late
// result once the capture thread finally ends: discard the capture's files and run its owner's finish action, or
// drop the result (the dictation's own waiters, which keep its recording as interrupted or settle a pending start,
// are in app/dictation/late_dictation_capture.h). A joiner that vanished without sending counts as the failure
// "capture result worker disconnected", so every waiter still clears its flag and lets a deferred exit proceed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/capture/capture_controller.h"
#include "app/session/app_context_fwd.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::capture {

// The received value, a panic as "capture thread panicked", a closed channel as "capture result worker
// disconnected".
CaptureResult receive_late_capture_result(CaptureResultReceiver& receiver);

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

}  // namespace murmia::capture
