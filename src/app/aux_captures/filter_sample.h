// The filter sample of the audio settings page: recording "filter-sample.wav" from the selected microphone (the
// input meter gives way), stopping it into a filter preview, the watchdog that notices a sample that ended by
// itself, and the late callbacks that settle a sample whose capture outlived its start or stop.
//
// Every change of the sample's state happens under operation_lock, in this order: operation_lock, then the
// filter-sample slot. The settings lock is never held with either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/aux_captures/filter_preview_render.h"
#include "app/capture/capture_controller.h"
#include "app/capture/capture_start_claim.h"
#include "app/session/app_context_fwd.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace murmia::aux_captures {

inline constexpr platform::Duration filter_watch_period = std::chrono::milliseconds(100);

// The command: null once the sample records ("filter://sample" true sent and the watchdog started), or the error.
// The device work runs on the runtime's blocking pool; the call blocks until it is done.
Result<void> start_filter_sample(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                 platform::Runtime& runtime, capture::StartProbe probe = {});

// The stop routine of the command and the watchdog: takes the stored capture, stops it, renders the preview.
// Always sends "filter://sample" false.
Result<FilterPreview> run_filter_sample_stop(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                             platform::Runtime& runtime);
// The command's reply: the preview's JSON or the error.
Result<std::string> stop_filter_sample(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                                       platform::Runtime& runtime);

// The watchdog of the sample of `generation`, run as a runtime task: every 100 ms on the installed clock it
// looks whether the sample's capture ended by itself, and then stops it and reports a failure as
// "filter://error". It ends silently once the generation moved on, and never stops a newer sample. The start's
// probe, if any, is told between the look and the stop.
void watch_filter_sample(const platform::AppHandle& app, std::shared_ptr<session::AppContext> ctx,
                         platform::Runtime& runtime, std::uint64_t generation, capture::StartProbe probe = {});

// The late callback of a sample capture given up (stale start, exit): clears the running flag whatever the
// generation and sends "filter://sample" false.
void finish_filter_sample_late(const platform::AppHandle& app, session::AppContext& ctx);

// The waiter of a stop that ran out of time: waits for the capture without a limit, discards its files, clears
// the running flag while the exit runs or `generation` is still current, lets a deferred exit go ahead and sends
// "filter://sample" false. A closed channel is settled the same way.
void finish_detached_filter_stop(capture::CaptureResultReceiver receiver, const platform::AppHandle& app,
                                 std::shared_ptr<session::AppContext> ctx,
                                 std::shared_ptr<capture::CaptureDiscardGuard> guard, std::uint64_t generation);

// The exit's part: takes a stored sample capture (the generation was advanced already) and stops it on a worker
// of its own; the running flag stays set until that stop has ended.
void stop_filter_sample_for_exit(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx);

}  // namespace murmia::aux_captures
