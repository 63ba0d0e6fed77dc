// A stopped dictation capture carried to the main thread and, there, saved to the running session's row: the
// session moves through saving to processingAudio and the pipeline starts, all under exit_flags_lock. Failed
// captures end the session in Failed; captures of an older session are settled without touching it. Also the
// detached waiters that take over a late capture result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/capture_controller.h"
#include "app/processing/processing.h"
#include "app/session/app_context_fwd.h"
#include "audio/capture/capture_outcome.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::dictation {

struct CaptureStopResult {
  platform::AppHandle app;
  capture::CaptureResult result;
  std::optional<RecordingId> recording_id;
  std::uint64_t generation = 0;
};

// Asks the main thread to run on_capture_stopped; a refused post drops the record silently.
void post_capture_stop_result(const platform::AppHandle& app, capture::CaptureResult result, std::uint64_t generation,
                              std::optional<RecordingId> recording_id);

// Main thread.
void on_capture_stopped(CaptureStopResult record);
void finish_capture_save(const platform::AppHandle& app, audio::CaptureOutcome outcome, std::uint64_t generation,
                         std::optional<RecordingId> recording_id);
// A failed capture of an older session.
void settle_stale_capture(session::AppContext& ctx, const RecordingId& recording_id);
// A finished capture of an older session.
void settle_stale_capture_output(session::AppContext& ctx, std::optional<RecordingId> recording_id,
                                 const audio::CaptureOutcome& outcome);

// Detached waiter of an explicit stop whose wait ran out: posts the late result like a timely one.
void wait_capture_stop_result(capture::CaptureResultReceiver receiver, platform::AppHandle app,
                              std::optional<RecordingId> recording_id, std::uint64_t generation);

// What the detached waiter of an auxiliary capture needs.
struct AuxCaptureJoin {
  platform::AppHandle app;
  std::shared_ptr<capture::CaptureDiscardGuard> guard;
  struct CallbackSlot {
    std::mutex mutex;
    std::move_only_function<void()> callback;
  };
  std::shared_ptr<CallbackSlot> callback = std::make_shared<CallbackSlot>();
  std::shared_ptr<session::AppContext> ctx;
};
// Discards the late output, runs the registered callback once and lets a deferred exit proceed.
void wait_aux_capture_end(capture::CaptureResultReceiver receiver, AuxCaptureJoin join);

// Test seams for the pipelines started from here; none in the program.
void set_pipeline_hooks(processing::ProcessingHooks hooks);

}  // namespace murmia::dictation
