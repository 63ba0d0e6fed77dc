/*
 * Stops a capture whose output is unwanted and makes its finish action run once the capture has
 * ended. The files are given up first, then the thread is told to stop and waited for within a
 * limit; after a time-out the late waiter takes over the same guard and finish cell. The worker
 * variant moves that wait off the calling thread.
 */
#include "app/capture/aux_capture_stop.h"

#include <utility>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::capture {
namespace {

void give_up(const std::shared_ptr<CaptureDiscardGuard>& guard) {
  if (!guard) return;
  guard->discard_requested.store(true);
  discard_uncommitted_capture(guard);
}

}  // namespace

void stop_auxiliary_capture(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                            std::shared_ptr<CaptureHandle> handle, FinishAction finish) {
  auto guard = handle->guard;
  give_up(guard);
  // The cell is shared with the late waiter, so whichever side sees the capture end can run the
  // action.
  auto cell = std::make_shared<FinishActionCell>(std::move(finish));
  handle->stop->store(true);

  CaptureStop stopped = stop_capture_with_limit(std::move(handle), capture_stop_limit,
                                                [late = AuxCaptureEnd{app, guard, cell, ctx}](CaptureResultReceiver r) {
                                                  wait_aux_capture_end(std::move(r), late);
                                                });
  // The thread may still be using the microphone, so the finish action must not run yet.
  if (stopped.detached) {
    log::warn(session::log_target, "auxiliary capture remains detached during shutdown; its late callback owns cleanup",
              {{"error", error_kind_message(stopped.result.error())}});
    return;
  }
  if (!stopped.result) {
    log::warn(session::log_target, "auxiliary capture did not finish cleanly during shutdown",
              {{"error", error_kind_message(stopped.result.error())}});
  }
  // A second pass, now that the thread has ended, catches files it still held open during the
  // first.
  give_up(guard);
  cell->run();
}

void run_aux_capture_stop_worker(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                 std::shared_ptr<CaptureHandle> handle, FinishAction finish) {
  struct Work {
    std::shared_ptr<CaptureHandle> handle;
    FinishAction finish;
  };
  // Shared rather than moved into the thread, so the handle and action are still here if the spawn
  // fails.
  auto work = std::make_shared<Work>(Work{std::move(handle), std::move(finish)});
  auto started = platform::spawn(platform::ThreadOptions{}, [app, ctx, work] {
    stop_auxiliary_capture(app, ctx, std::move(work->handle), std::move(work->finish));
  });
  if (started) {
    started->detach();
    return;
  }
  log::warn(session::log_target, "auxiliary capture did not finish cleanly during shutdown",
            {{"error", error_kind_message(capture_failed(started.error().text))}});
  // Releasing the handle asks the capture to stop and joins it in the background where it can.
  give_up(work->handle->guard);
  work->handle->stop->store(true);
  work->handle.reset();
  if (work->finish) work->finish();
}

}  // namespace murmia::capture
