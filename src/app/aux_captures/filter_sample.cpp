/*
 * Records a microphone sample and, when it is stopped, renders it into a preview pair. A start
 * raises the running mark and takes a new generation under the operation lock, then opens the
 * device on the blocking pool and puts the capture handle in a shared slot. Whoever takes the
 * handle out of the slot, be it the stop command, the watchdog, the exit or a withdrawn start, has
 * to see the capture to its end. The generation tells late work whether the sample is still its
 * own. When a start or stop outlasts its limit, a late callback takes over the cleanup.
 */
#include "app/aux_captures/filter_sample.h"

#include <mutex>
#include <string>
#include <utility>

#include "app/aux_captures/input_meter.h"
#include "app/capture/aux_capture_stop.h"
#include "app/capture/capture_control.h"
#include "app/capture/capture_handover.h"
#include "app/capture/deferred_exit.h"
#include "app/capture/late_capture.h"
#include "app/session/app_context.h"
#include "app/session/publication.h"
#include "settings/settings_validation.h"

namespace murmia::aux_captures {
namespace {

using StartResult = std::expected<void, capture::CaptureStartFailure>;

void send_sample(const platform::AppHandle& app, bool active) { (void)session::emit_filter_sample(app, active); }

// The payload is a JSON string quoted by hand, so a code name must hold no character that JSON
// escapes.
void send_error(const platform::AppHandle& app, const AppError& error) {
  (void)app.emit_to("main", "filter://error", "\"" + std::string(error_code_name(error.kind())) + "\"");
}

// Runs on the blocking pool. It records its progress in `claim`, which the caller reads to choose
// the right cleanup even when this task dies halfway.
StartResult start_filter_sample_capture(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                                        const std::filesystem::path& path, std::optional<std::string> device,
                                        std::shared_ptr<capture::CaptureHandle> meter, std::uint64_t generation,
                                        capture::CaptureStartClaim& claim, const capture::StartProbe& probe) {
  std::optional<AppError> failure;
  if (meter) {
    // The meter's capture is stopped before the sample's is opened; if that fails, the start fails
    // with the same error.
    if (auto stopped = stop_meter_capture(*ctx, std::move(meter)); !stopped) failure = stopped.error();
  }
  // Stopping the meter can take a while, so a start that has been overtaken ends here without
  // opening the device.
  if (!failure && (ctx->aux().filter_sample_generation() != generation || ctx->exit().exit_in_progress())) {
    failure = AppError(ErrorKind::Cancelled);
  }
  // Starts out as a failure, so when the opening is skipped the block below settles it like any
  // failed opening.
  capture::CaptureStartOutcome opened =
      std::unexpected(capture::CaptureStartFailure{failure.value_or(AppError(ErrorKind::Cancelled)), false});
  if (!failure) {
    opened = capture::start_capture_thread(device, audio::CaptureOutput{path, false}, [app, ctx, generation] {
      capture::finish_timed_out_filter_sample_start(app, ctx, generation);
    });
    // A timed-out start belongs to the late callback from the moment it is known, so that nothing after this
    // point, a panic included, settles it a second time.
    const bool timed_out = !opened && opened.error().timed_out;
    if (timed_out) {
      claim.handed_over.store(true);
      // Clearing this leaves the unit to the late callback, so the caller's guard does not give it
      // back a second time.
      claim.reservation.store(false);
    }
    if (probe) probe(capture::StartStep::opened);
    if (timed_out) {
      if (probe) probe(capture::StartStep::settled);
      return std::unexpected(std::move(opened.error()));
    }
  }

  StartResult result;
  std::shared_ptr<capture::CaptureHandle> replaced;
  std::shared_ptr<capture::CaptureHandle> unwanted;
  {
    // The generation is compared and the handle stored under one lock, so a stop cannot slip in
    // between.
    std::unique_lock operation(ctx->operation_lock());
    const bool current = ctx->aux().filter_sample_generation() == generation;
    if (current && opened) {
      replaced = ctx->aux().filter_sample_capture().exchange(*opened);
      // If the task dies after this, the caller sees the flag and takes the sample back out of the
      // slot.
      claim.stored.store(true);
    } else if (current) {
      ctx->aux().set_filter_sample_running(false);
      result = std::unexpected(std::move(opened.error()));
    } else if (!opened) {
      ctx->aux().set_filter_sample_running(false);
      result = std::unexpected(capture::CaptureStartFailure{AppError(ErrorKind::Cancelled), false});
    } else {
      // The device opened but the start is no longer current. The running mark stays up, because
      // this capture is still live; the callback of the stop below lowers it.
      unwanted = std::move(*opened);
      result = std::unexpected(capture::CaptureStartFailure{AppError(ErrorKind::Cancelled), false});
    }
    claim.settled.store(true);
  }
  // Released outside the lock, since this may be the last reference to the older capture.
  replaced.reset();
  if (unwanted) {
    capture::stop_auxiliary_capture(app, ctx, std::move(unwanted),
                                    [app, ctx] { finish_filter_sample_late(app, *ctx); });
  }
  capture::release_claimed_reservation(app, *ctx, claim);
  if (probe) probe(capture::StartStep::settled);
  return result;
}

// A sample stored by a start whose reply is a failure must not go on recording: taken back as a stop would.
void withdraw_stored_sample(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                            std::uint64_t generation) {
  std::shared_ptr<capture::CaptureHandle> handle;
  {
    std::unique_lock operation(ctx->operation_lock());
    // A changed generation or an empty slot means somebody else has already taken the sample over,
    // so there is nothing left to withdraw.
    if (ctx->aux().filter_sample_generation() != generation) return;
    handle = ctx->aux().filter_sample_capture().take();
    if (!handle) return;
    ctx->aux().advance_filter_sample_generation();
  }
  capture::stop_auxiliary_capture(app, ctx, std::move(handle), [app, ctx] { finish_filter_sample_late(app, *ctx); });
}

// Settles the blocking stop's result: a stream failure or the size limit is a failure, and a failed capture's
// files go.
Result<FilterPreview> stop_filter_sample_capture(session::AppContext& ctx, const platform::AppHandle& app,
                                                 const std::shared_ptr<session::AppContext>& shared,
                                                 std::shared_ptr<capture::CaptureHandle> handle,
                                                 std::atomic<bool>& detached, std::uint64_t generation) {
  // A stop with nothing recording arrives here with no handle and becomes an ordinary error.
  if (!handle) return std::unexpected(capture::capture_failed("sample not started"));
  // Copied before the handle is moved away, because both the late callback and the failure path
  // below need it.
  auto guard = handle->guard;
  capture::CaptureStop stopped = capture::stop_capture_with_limit(
      std::move(handle), capture::capture_stop_limit,
      [app, shared, guard, generation](capture::CaptureResultReceiver receiver) {
        finish_detached_filter_stop(std::move(receiver), app, shared, guard, generation);
      });
  // The capture did not end within the limit. The flag tells the stop routine to leave the running
  // mark and the deferred exit to the late callback.
  if (stopped.detached) detached.store(true);

  Result<audio::CaptureOutcome> outcome = std::move(stopped.result);
  if (outcome && outcome->stream_error) {
    outcome = std::unexpected(capture::capture_failed(*outcome->stream_error));
  } else if (outcome && outcome->limit_reached) {
    outcome = std::unexpected(AppError(ErrorKind::RecordingTruncated));
  }
  if (!outcome) {
    if (guard) {
      guard->discard_requested.store(true);
      capture::discard_uncommitted_capture(guard);
    }
    return std::unexpected(outcome.error());
  }
  return render_filter_preview(ctx, outcome->path);
}

// The stop routine. With `only` set (the watchdog) the capture is taken only while that generation is current;
// otherwise nothing happens and the answer is none.
std::optional<Result<FilterPreview>> stop_routine(const platform::AppHandle& app,
                                                  const std::shared_ptr<session::AppContext>& ctx,
                                                  platform::Runtime& runtime, std::optional<std::uint64_t> only) {
  std::shared_ptr<capture::CaptureHandle> handle;
  std::uint64_t generation = 0;
  {
    std::unique_lock operation(ctx->operation_lock());
    if (only && ctx->aux().filter_sample_generation() != *only) return std::nullopt;
    handle = ctx->aux().filter_sample_capture().take();
    // The watchdog came second: a stop has already emptied the slot and reports the result itself.
    // A stop command goes on without a handle, to report that nothing was started.
    if (only && !handle) return std::nullopt;
    // Advances only when a capture was taken. If the sample began as 5, this stop holds 6: the
    // watchdog waiting on 5 ends, and a late finish can tell by 6 whether a newer sample has
    // begun.
    generation = handle ? ctx->aux().advance_filter_sample_generation() : ctx->aux().filter_sample_generation();
  }
  // Read before the move below, which leaves the handle empty.
  const bool took = handle != nullptr;
  auto detached = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime.spawn_blocking([app, ctx, handle = std::move(handle), detached, generation]() mutable {
    return stop_filter_sample_capture(*ctx, app, ctx, std::move(handle), *detached, generation);
  });
  auto joined = task.join();
  // Without a capture of its own this stop must not lower the mark, which may belong to a start
  // still opening. A task that died after taking one still lowers it, unless it was detached.
  if (took && !detached->load()) {
    ctx->aux().set_filter_sample_running(false);
    capture::complete_deferred_exit(app, *ctx);
  }
  // Sent for failed stops too, so the window does not go on showing a running sample.
  send_sample(app, false);
  if (!joined)
    return Result<FilterPreview>(
        std::unexpected(blocking_task_failed(ErrorKind::AudioProcessingFailed, joined.error())));
  return std::move(*joined);
}

}  // namespace

Result<void> start_filter_sample(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                 platform::Runtime& runtime, capture::StartProbe probe) {
  {
    const settings::MicTune tune = ctx->settings().lock()->mic_tune;
    if (auto valid = settings::validate_mic_tune(tune); !valid) return std::unexpected(valid.error());
  }
  std::uint64_t generation = 0;
  std::shared_ptr<capture::CaptureHandle> meter;
  {
    std::unique_lock operation(ctx->operation_lock());
    // The check and the mark share one hold of the lock, so two starts cannot both find the
    // session idle.
    if (session::probe_session_activity(*ctx)) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
    ctx->aux().set_filter_sample_running(true);
    ctx->aux().reserve_capture_start();
    generation = ctx->aux().advance_filter_sample_generation();
    // Taken under the lock but stopped later on the blocking pool, as that stop can block.
    meter = take_meter_capture(*ctx);
  }
  // Shared with the task, so its flags can still be read here after the task has failed.
  auto claim = std::make_shared<capture::CaptureStartClaim>();
  // Gives the unit back on every way out that did not give it back or hand it over already.
  struct ReservationGuard {
    // References are enough, as everything they name outlives this local guard.
    const platform::AppHandle& app;
    session::AppContext& ctx;
    capture::CaptureStartClaim& claim;
    ~ReservationGuard() { capture::release_claimed_reservation(app, ctx, claim); }
  } reservation{app, *ctx, *claim};

  const auto path = filter_sample_path(*ctx);
  const auto device = capture::requested_device(*ctx);
  auto task =
      runtime.spawn_blocking([app, ctx, path, device, meter = std::move(meter), generation, claim, probe]() mutable {
        return start_filter_sample_capture(app, ctx, path, device, std::move(meter), generation, *claim, probe);
      });
  auto joined = task.join();

  if (joined && *joined) {
    send_sample(app, true);
    // The watchdog keeps a reference to the runtime, which must therefore outlive it. It is
    // started only for a sample that was stored.
    runtime.spawn([app, ctx, &runtime, generation, probe = std::move(probe)] {
      watch_filter_sample(app, ctx, runtime, generation, probe);
    });
    return {};
  }
  // The late callback owns the running mark from here on, so only the error is returned.
  if (joined && joined->error().timed_out) return std::unexpected(joined->error().error);
  // The task died after handing over a timed-out start; the mark is again left to the late
  // callback.
  if (!joined && claim->handed_over.load()) {
    return std::unexpected(blocking_task_failed(ErrorKind::AudioCaptureFailed, joined.error()));
  }
  if (!joined && claim->stored.load()) {
    withdraw_stored_sample(app, ctx, generation);
  } else if (ctx->aux().filter_sample_generation() == generation) {
    // Reached only while the generation is still this start's own; after a change the mark may
    // belong to another sample.
    ctx->aux().set_filter_sample_running(false);
    send_sample(app, false);
  }
  if (!joined) return std::unexpected(blocking_task_failed(ErrorKind::AudioCaptureFailed, joined.error()));
  return std::unexpected(joined->error().error);
}

Result<FilterPreview> run_filter_sample_stop(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                             platform::Runtime& runtime) {
  // The routine answers none only when it is given a generation, so there is a value here.
  return *stop_routine(app, ctx, runtime, std::nullopt);
}

Result<std::string> stop_filter_sample(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                       platform::Runtime& runtime) {
  auto preview = run_filter_sample_stop(app, std::move(ctx), runtime);
  if (!preview) return std::unexpected(preview.error());
  return serialize_filter_result(*preview);
}

void watch_filter_sample(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                         platform::Runtime& runtime, std::uint64_t generation, capture::StartProbe probe) {
  for (;;) {
    platform::Runtime::sleep_for(filter_watch_period);
    // A stop that took the capture, or a newer start, has moved the generation on, which ends this
    // loop.
    if (ctx->aux().filter_sample_generation() != generation) return;
    // Ended means that a handle is stored and its thread is absent or finished. An empty slot
    // counts as not ended, and the loop goes on.
    const bool ended = ctx->aux().filter_sample_capture().read(
        [](const auto& handle) { return handle && (!handle->thread || handle->thread->is_finished()); });
    if (!ended) continue;
    if (probe) probe(capture::StartStep::watched);
    // Passing the generation settles a race with the stop command: if that one took the capture
    // first, this call answers none and no error is sent.
    auto stopped = stop_routine(app, ctx, runtime, generation);
    if (stopped && !*stopped) send_error(app, stopped->error());
    return;
  }
}

// Run when a stop that outlives its caller has finished. It lowers the mark without looking at the
// generation, so it belongs only to work that still holds the mark.
void finish_filter_sample_late(const platform::AppHandle& app, session::AppContext& ctx) {
  ctx.aux().set_filter_sample_running(false);
  send_sample(app, false);
}

void finish_detached_filter_stop(capture::CaptureResultReceiver receiver, const platform::AppHandle& app,
                                 std::shared_ptr<session::AppContext> ctx,
                                 std::shared_ptr<capture::CaptureDiscardGuard> guard, std::uint64_t generation) {
  (void)capture::receive_late_capture_result(receiver);
  // The same discard as in a failed stop: the stop was given up, so nobody will render this
  // recording.
  if (guard) {
    guard->discard_requested.store(true);
    capture::discard_uncommitted_capture(guard);
  }
  // With a newer sample under way the mark is that sample's and stays up. During the exit it is
  // lowered in any case, before the deferred exit is completed.
  if (ctx->exit().exit_in_progress() || ctx->aux().filter_sample_generation() == generation) {
    ctx->aux().set_filter_sample_running(false);
  }
  capture::complete_deferred_exit(app, *ctx);
  send_sample(app, false);
}

void stop_filter_sample_for_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx) {
  // The running mark goes up before the slot is seen empty, so the probe never finds the sample idle in between.
  std::shared_ptr<capture::CaptureHandle> handle =
      ctx->aux().filter_sample_capture().take_with([&](std::shared_ptr<capture::CaptureHandle> taken) {
        if (taken) ctx->aux().set_filter_sample_running(true);
        return taken;
      });
  // Nothing was stored, or a stop has already taken the capture and will finish it.
  if (!handle) return;
  capture::run_aux_capture_stop_worker(app, ctx, std::move(handle),
                                       [app, ctx] { finish_filter_sample_late(app, *ctx); });
}

}  // namespace murmia::aux_captures
