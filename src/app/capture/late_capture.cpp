/*
 * Blocks until a given-up capture has ended, then settles what it left behind. The waiters share
 * one pattern: receive_late_capture_result turns a lost sender or a panic into an error value, so
 * the clean-up after it runs either way and the result itself is dropped. Files are discarded
 * before a flag is cleared or a finish action runs, and a deferred exit is tried only after that.
 */
#include "app/capture/late_capture.h"

#include <mutex>
#include <utility>
#include <variant>

#include "app/capture/capture_handover.h"
#include "app/capture/deferred_exit.h"
#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "history/history_store.h"
#include "platform/log.h"

namespace murmia::capture {

CaptureResult receive_late_capture_result(CaptureResultReceiver& receiver) {
  auto received = receiver.recv();
  if (std::holds_alternative<platform::RecvError>(received)) {
    return std::unexpected(capture_failed("capture result worker disconnected"));
  }
  return capture_join_result(std::move(std::get<CaptureJoin>(received)));
}

void drain_late_capture_result(CaptureResultReceiver receiver) { (void)receive_late_capture_result(receiver); }

void wait_compare_capture_end(CaptureResultReceiver receiver, CompareCaptureEnd context) {
  CaptureResult result = receive_late_capture_result(receiver);
  if (context.guard) {
    context.guard->discard_requested.exchange(true);
    discard_uncommitted_capture(context.guard);
  }
  capture::clear_compare_recording_if_owner(*context.ctx, context.nonce);
  complete_deferred_exit(context.app, *context.ctx);
  publish_compare_state_hook(context.app);
}

void wait_abandoned_capture_end(CaptureResultReceiver receiver, std::shared_ptr<CaptureDiscardGuard> guard,
                                std::shared_ptr<std::atomic<bool>> running) {
  CaptureResult result = receive_late_capture_result(receiver);
  if (guard) {
    guard->discard_requested.exchange(true);
    discard_uncommitted_capture(guard);
  }
  if (running) running->exchange(false);
}

void FinishActionCell::run() {
  // A second caller blocks until the action has returned, then finds the cell empty. The action
  // must not call run on its own cell, since the mutex is not recursive.
  std::lock_guard lock(mutex);
  std::optional<FinishAction> taken = std::exchange(action, std::nullopt);
  // The optional can hold an empty function, which must not be called.
  if (taken && *taken) (*taken)();
}

void wait_aux_capture_end(CaptureResultReceiver receiver, AuxCaptureEnd context) {
  CaptureResult result = receive_late_capture_result(receiver);
  if (context.guard) {
    context.guard->discard_requested.exchange(true);
    discard_uncommitted_capture(context.guard);
  }
  if (context.finish) context.finish->run();
  complete_deferred_exit(context.app, *context.ctx);
}

}  // namespace murmia::capture
