// What the auxiliary owners of the microphone (model comparison, filter sample, input meter) need around a capture
// start: the hand-over of a started comparison capture into its slot, and the late-exit callbacks of a start that
// timed out, which give the start reservation back once the capture thread has really ended. Each callback carries
// its owner's token (the comparison's clip number, the sample's or the meter's generation) so that a late callback
// of an old start leaves a newer start's flags alone.
//
// Lock order: operation_lock (the capture owner lock), then one inner lock at a time; complete_deferred_exit is
// called only after operation_lock was given back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/capture/capture_controller.h"
#include "app/session/app_context_fwd.h"
#include "platform/app.h"
#include "platform/ranked_mutex.h"

namespace murmia::capture {

// What the hand-over needs of the comparison, which stands above this room; set once at set-up (the dictation's
// shell hooks pass theirs on). Without one (tests) the comparison state is not sent.
void install_compare_state_hook(std::function<void(const platform::AppHandle&)> publish_compare_state);
// "compare://state" through the installed hook; nothing without one.
void publish_compare_state_hook(const platform::AppHandle& app);

// Under the comparison lock: clears `recording` only while the comparison still has this clip number.
void clear_compare_recording_if_owner(session::AppContext& ctx, std::uint64_t nonce);

// Gives `held` back, then tries the deferred exit (which only tries exit_flags_lock).
void unlock_then_complete_deferred_exit(std::unique_lock<platform::RankedMutex>& held, const platform::AppHandle& app,
                                        session::AppContext& ctx);

// The comparison's start hands its running capture over: stored in the comparison slot (the reservation given
// back) while the comparison still records this clip and the program is not closing; otherwise the capture is
// stopped and deleted on this thread with finish_abandoned_compare_capture, and Cancelled answered.
Result<void> install_compare_capture(const std::shared_ptr<session::AppContext>& ctx, std::uint64_t nonce,
                                     std::shared_ptr<CaptureHandle> handle, const platform::AppHandle& app);

// The finish action of a comparison capture nobody wanted: clears the recording flag for its clip, gives the
// reservation back and publishes the comparison state.
void finish_abandoned_compare_capture(const platform::AppHandle& app, session::AppContext& ctx, std::uint64_t nonce);

// The late-exit callbacks of the three owners' timed-out starts.
void finish_timed_out_compare_start(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                                    std::uint64_t nonce);
// Clears filter_sample_running while closing or while `generation` is current; "filter://sample" false only then.
void finish_timed_out_filter_sample_start(const platform::AppHandle& app,
                                          const std::shared_ptr<session::AppContext>& ctx, std::uint64_t generation);
// Always clears meter_transition; forgets the meter's owner only while `generation` is current.
void finish_timed_out_meter_start(const platform::AppHandle& app, const std::shared_ptr<session::AppContext>& ctx,
                                  std::uint64_t generation);

}  // namespace murmia::capture
