/*
 * Places a started comparison capture in its slot, or settles the owner's state when a start was
 * abandoned or timed out. A wanted capture is stored under operation_lock; an unwanted one goes to
 * the auxiliary stop together with a finishing callback. The settling paths release a start
 * reservation even when their token is stale, because the token protects only the owner's own
 * state. Comparison state is published through a replaceable hook.
 */
#include "app/capture/capture_handover.h"

#include <mutex>
#include <utility>

#include "app/capture/aux_capture_stop.h"
#include "app/capture/deferred_exit.h"
#include "app/session/app_context.h"
#include "app/session/publication.h"

namespace murmia::capture {

namespace {

// Guards the hook below, so it can be replaced while another thread is publishing.
std::mutex hook_mutex;
std::function<void(const platform::AppHandle&)> installed_publish_compare_state;

}  // namespace

void install_compare_state_hook(std::function<void(const platform::AppHandle&)> publish_compare_state) {
  std::lock_guard lock(hook_mutex);
  installed_publish_compare_state = std::move(publish_compare_state);
}

void publish_compare_state_hook(const platform::AppHandle& app) {
  std::function<void(const platform::AppHandle&)> publish;
  {
    // The hook is copied so that it runs without hook_mutex; called under the lock, a hook that
    // installs another one would deadlock.
    std::lock_guard lock(hook_mutex);
    publish = installed_publish_compare_state;
  }
  if (publish) publish(app);
}

void clear_compare_recording_if_owner(session::AppContext& ctx, std::uint64_t nonce) {
  ctx.comparison().stop_compare_recording_of(nonce);
}

void unlock_then_complete_deferred_exit(std::unique_lock<platform::RankedMutex>& held, const platform::AppHandle& app,
                                        session::AppContext& ctx) {
  // Unlocking a lock that is not held throws, so this test lets a caller pass one it has already
  // released.
  if (held.owns_lock()) held.unlock();
  complete_deferred_exit(app, ctx);
}

Result<void> install_compare_capture(const std::shared_ptr<session::AppContext>& ctx, std::uint64_t nonce,
                                     std::shared_ptr<CaptureHandle> handle, const platform::AppHandle& app) {
  std::unique_lock operation(ctx->operation_lock());
  bool wanted = false;
  // The test and the exchange below share one hold of operation_lock, so no other holder of it can
  // come between them.
  wanted = ctx->comparison().awaits_compare_clip(nonce) && !ctx->exit().exit_in_progress();
  if (wanted) {
    // The older handle is kept in a local so that its destructor, which may start a thread, runs
    // after operation_lock is released.
    std::shared_ptr<CaptureHandle> replaced = ctx->comparison().compare_capture().exchange(std::move(handle));
    session::release_capture_reservation(*ctx);
    operation.unlock();
    replaced.reset();  // asks an older capture to stop and joins it in the background
    return {};
  }
  // `handle` is moved only in the branch above, so here it still owns the capture that has to be
  // stopped.
  operation.unlock();
  stop_auxiliary_capture(app, ctx, std::move(handle),
                         [app, ctx, nonce] { finish_abandoned_compare_capture(app, *ctx, nonce); });
  return std::unexpected(AppError(ErrorKind::Cancelled));
}

void finish_abandoned_compare_capture(const platform::AppHandle& app, session::AppContext& ctx, std::uint64_t nonce) {
  capture::clear_compare_recording_if_owner(ctx, nonce);
  session::release_capture_reservation(ctx);
  publish_compare_state_hook(app);
}

void finish_timed_out_compare_start(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                                    std::uint64_t nonce) {
  std::unique_lock operation(ctx->operation_lock());
  capture::clear_compare_recording_if_owner(*ctx, nonce);
  session::release_capture_reservation(*ctx);
  operation.unlock();
  publish_compare_state_hook(app);
  complete_deferred_exit(app, *ctx);
}

void finish_timed_out_filter_sample_start(const platform::AppHandle& app,
                                          const std::shared_ptr<session::AppContext>& ctx, std::uint64_t generation) {
  std::unique_lock operation(ctx->operation_lock());
  const bool current = ctx->aux().filter_sample_generation() == generation;
  // If generation 4 finishes late while 5 is current and no exit is in progress, the running flag
  // stays as it is and no event is sent, but the reservation is still released.
  if (ctx->exit().exit_in_progress() || current) ctx->aux().set_filter_sample_running(false);
  session::release_capture_reservation(*ctx);
  if (current && !ctx->aux().filter_sample_running()) (void)session::emit_filter_sample(app, false);
  unlock_then_complete_deferred_exit(operation, app, *ctx);
}

void finish_timed_out_meter_start(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                                  std::uint64_t generation) {
  std::unique_lock operation(ctx->operation_lock());
  if (ctx->aux().meter_generation() == generation) ctx->aux().clear_meter_owner();
  ctx->aux().set_meter_transition(false);
  session::release_capture_reservation(*ctx);
  unlock_then_complete_deferred_exit(operation, app, *ctx);
}

}  // namespace murmia::capture
