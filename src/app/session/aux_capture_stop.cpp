/*
 * Stops a capture whose recording is no longer wanted and then lets its owner finish. The stop
 * flag and the discard request go out first, then the wait is bounded; whichever side sees the
 * capture end, the calling thread or the late callback, repeats the discard and runs the finish
 * action. The guard and the action are shared by both sides, since the callback can outlive the
 * call.
 */
#include "app/session/aux_capture_stop.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app/session/exit.h"
#include "app/session/late_capture.h"
#include "app/session/log_target.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::session {
namespace {

// Whoever takes the action out first runs it.
struct FinishCell {
  std::mutex mutex;
  std::optional<FinishAction> action;

  void run() {
    std::optional<FinishAction> taken;
    {
      std::lock_guard lock(mutex);
      // Moving alone would leave the optional engaged, so it is emptied here; a second caller then
      // finds nothing. The action itself runs after the mutex is released.
      taken = std::exchange(action, std::nullopt);
    }
    if (taken && *taken) (*taken)();
  }
};

void give_up(const std::shared_ptr<CaptureDiscardGuard>& guard) {
  if (!guard) return;
  guard->discard_requested.store(true);
  discard_uncommitted_capture(guard);
}

}  // namespace

void stop_auxiliary_capture(const platform::AppHandle& app, std::shared_ptr<AppContext> ctx,
                            std::shared_ptr<CaptureHandle> handle, FinishAction finish) {
  auto cell = std::make_shared<FinishCell>();
  cell->action.emplace(std::move(finish));
  // Copied out because the handle is moved away below, while the guard is still needed after the
  // wait.
  auto guard = handle->guard;
  handle->stop->store(true);
  give_up(guard);

  CaptureStop stopped =
      stop_capture_with_limit(std::move(handle), capture_stop_limit, [app, ctx, guard, cell](CaptureResultReceiver r) {
        (void)receive_late_capture_result(r);
        give_up(guard);
        // The action comes before the exit check, so that check sees the state the owner leaves
        // behind.
        cell->run();
        complete_deferred_exit(app, *ctx);
      });
  if (stopped.detached) {
    log::warn(log_target, "auxiliary capture remains detached during shutdown; its late callback owns cleanup",
              {{"error", error_kind_message(stopped.result.error())}});
    return;
  }
  if (!stopped.result) {
    log::warn(log_target, "auxiliary capture did not finish cleanly during shutdown",
              {{"error", error_kind_message(stopped.result.error())}});
  }
  give_up(guard);
  cell->run();
}

void run_aux_capture_stop_worker(const platform::AppHandle& app, std::shared_ptr<AppContext> ctx,
                                 std::shared_ptr<CaptureHandle> handle, FinishAction finish) {
  struct Work {
    std::shared_ptr<CaptureHandle> handle;
    FinishAction finish;
  };
  // Held outside the closure, so that the handle and the action are still here for the fallback
  // below when the thread cannot start.
  auto work = std::make_shared<Work>(Work{std::move(handle), std::move(finish)});
  auto started = platform::spawn(platform::ThreadOptions{}, [app, ctx, work] {
    stop_auxiliary_capture(app, ctx, std::move(work->handle), std::move(work->finish));
    complete_deferred_exit(app, *ctx);
  });
  if (started) {
    started->detach();
    return;
  }
  stop_auxiliary_capture(app, ctx, std::move(work->handle), std::move(work->finish));
}

}  // namespace murmia::session
