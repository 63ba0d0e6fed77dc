/*
 * Runs a level-only microphone capture for one owner token at a time. A start marks the transition
 * under operation_lock, opens the device unlocked, then looks at the generation again to decide
 * whether the capture is stored or stopped. Stopping or taking the meter advances that generation,
 * which is how a start still opening learns that it was overtaken. Device opens and timed stops
 * run outside the lock because both can block for seconds.
 */
#include "app/aux_captures/input_meter.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app/capture/aux_capture_stop.h"
#include "app/capture/capture_control.h"
#include "app/capture/capture_handover.h"
#include "app/capture/deferred_exit.h"
#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "platform/log.h"

namespace murmia::aux_captures {
namespace {

// The meter may be taken away while the device opens. Say this start has generation 4 and
// take_meter_capture moves it to 5: seen is 5, so the opened capture is stopped instead of stored
// and the result is false. The claim records how far this got, for start_input_meter to read if
// the task fails.
Result<bool> run_input_meter(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                             std::uint64_t generation, capture::CaptureStartClaim& claim,
                             const capture::StartProbe& probe) {
  capture::CaptureStartOutcome opened = capture::start_capture_thread(
      capture::requested_device(*ctx), std::nullopt,
      [app, ctx, generation] { capture::finish_timed_out_meter_start(app, ctx, generation); });
  // A timed-out start belongs to the late callback from the moment it is known, its reservation unit included.
  const bool timed_out = !opened && opened.error().timed_out;
  if (timed_out) {
    // Marked before the probe or any later step can fail, so start_input_meter's failure path
    // leaves the transition to the late callback.
    claim.handed_over.store(true);
    claim.reservation.store(false);
  }
  if (probe) probe(capture::StartStep::opened);

  Result<bool> result = false;
  std::uint64_t seen = 0;
  {
    std::unique_lock operation(ctx->operation_lock());
    seen = ctx->aux().meter_generation();
    if (opened && seen == generation) {
      std::shared_ptr<capture::CaptureHandle> replaced = ctx->aux().meter_capture().exchange(*opened);
      ctx->aux().set_meter_transition(false);
      claim.settled.store(true);
      claim.stored.store(true);
      result = true;
      // The displaced handle is dropped after the unlock, because releasing a handle asks its
      // capture to stop.
      operation.unlock();
      replaced.reset();
    }
  }
  if (!claim.settled.load()) {
    bool may_clear = false;
    if (opened) {
      if (auto stopped = capture::stop_capture_with_limit(std::move(*opened), capture::capture_stop_limit, {});
          stopped.result) {
        may_clear = true;
      } else {
        log::warn(session::log_target, "stale meter capture remains detached; its callback owns final cleanup",
                  {{"error", error_kind_message(stopped.result.error())}});
      }
    } else {
      // A start that failed in time left no capture running; a timed-out one may still have a live
      // thread, so its transition stays set.
      may_clear = !timed_out;
    }
    std::unique_lock operation(ctx->operation_lock());
    if (may_clear) ctx->aux().set_meter_transition(false);
    // An overtaken request answers false even if its own start failed; the error goes only to one
    // still current at the look above.
    if (seen == generation) {
      ctx->aux().clear_meter_owner();
      result = std::unexpected(opened.error().error);
    } else {
      result = false;
    }
    claim.settled.store(true);
  }
  if (!timed_out) capture::release_claimed_reservation(app, *ctx, claim);
  if (probe) probe(capture::StartStep::settled);
  return result;
}

}  // namespace

// With an empty slot the transition is left alone, since a start in flight may still answer for
// it. A returned handle has to go on to a stop that clears the flag.
std::shared_ptr<capture::CaptureHandle> take_meter_capture(session::AppContext& ctx) {
  ctx.aux().advance_meter_generation();
  ctx.aux().clear_meter_owner();
  std::shared_ptr<capture::CaptureHandle> handle = ctx.aux().meter_capture().take();
  if (handle) ctx.aux().set_meter_transition(true);
  return handle;
}

Result<void> stop_meter_capture(session::AppContext& ctx, std::shared_ptr<capture::CaptureHandle> handle) {
  return capture::stop_capture_thread(ctx, std::move(handle));
}

Result<bool> start_input_meter(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                               platform::Runtime& runtime, std::string owner, capture::StartProbe probe) {
  // A token names one instance of the audio page; an empty one names none, and a stop with "" would match it.
  if (owner.empty()) return std::unexpected(validation_failed("meter owner is empty"));
  std::uint64_t generation = 0;
  {
    std::unique_lock operation(ctx->operation_lock());
    // Both refusals come before any change, so a refused request leaves the present owner and
    // generation untouched.
    if (session::probe_session_activity(*ctx)) return false;
    if (ctx->aux().meter_capture().held()) return false;
    generation = ctx->aux().advance_meter_generation();
    ctx->aux().set_meter_owner(std::move(owner));
    ctx->aux().set_meter_transition(true);
    ctx->aux().reserve_capture_start();
  }
  auto claim = std::make_shared<capture::CaptureStartClaim>();
  auto task = runtime.spawn_blocking([app, ctx, generation, claim, probe = std::move(probe)] {
    return run_input_meter(app, ctx, generation, *claim, probe);
  });
  auto joined = task.join();
  if (joined) return std::move(*joined);

  // The blocking task failed: settle what it had not settled or handed over yet.
  if (!claim->handed_over.load() && !claim->settled.load()) {
    std::unique_lock operation(ctx->operation_lock());
    ctx->aux().set_meter_transition(false);
    // A newer request may own the meter by now, and its token must survive this failure.
    if (ctx->aux().meter_generation() == generation) ctx->aux().clear_meter_owner();
  }
  capture::release_claimed_reservation(app, *ctx, *claim);
  capture::complete_deferred_exit(app, *ctx);
  return std::unexpected(AppError(ErrorKind::AudioCaptureFailed, joined.error().text));
}

Result<void> stop_input_meter_capture(session::AppContext& ctx, const std::string& owner) {
  std::shared_ptr<capture::CaptureHandle> handle;
  {
    // The owner check and the take share one lock, so no other page can become owner in between
    // and lose its meter.
    std::unique_lock operation(ctx.operation_lock());
    if (!ctx.aux().meter_owned_by(owner)) return {};
    ctx.aux().advance_meter_generation();
    ctx.aux().clear_meter_owner();
    handle = ctx.aux().meter_capture().take();
    if (handle) ctx.aux().set_meter_transition(true);
  }
  // A start may still be in flight here; the advanced generation makes it stop its own capture.
  if (!handle) return {};
  return stop_meter_capture(ctx, std::move(handle));
}

Result<void> stop_input_meter(std::shared_ptr<session::AppContext> ctx, platform::Runtime& runtime, std::string owner) {
  auto task = runtime.spawn_blocking([ctx, owner = std::move(owner)] { return stop_input_meter_capture(*ctx, owner); });
  auto joined = task.join();
  if (!joined) return std::unexpected(AppError(ErrorKind::AudioCaptureFailed, joined.error().text));
  return std::move(*joined);
}

void stop_input_meter_for_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx) {
  ctx->aux().clear_meter_owner();
  // The busy mark goes up before the slot is seen empty, so the probe never finds the meter idle in between.
  std::shared_ptr<capture::CaptureHandle> handle =
      ctx->aux().meter_capture().take_with([&](std::shared_ptr<capture::CaptureHandle> taken) {
        if (taken) ctx->aux().set_meter_transition(true);
        return taken;
      });
  if (!handle) return;
  // The finish action holds the shared flag itself, so it needs no context to clear it.
  auto transition = ctx->aux().shared_meter_transition();
  capture::run_aux_capture_stop_worker(app, ctx, std::move(handle), [transition] { transition->store(false); });
}

}  // namespace murmia::aux_captures
