// What follows a failed dictation, retry or reprocessing: the failure on the recording's row, the notification,
// and the automatic dismissal of the failed session 2 s later unless something newer started. Also the completion
// of a row from a capture that ended only after its session was given up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/session/app_context.h"
#include "audio/capture/capture_outcome.h"
#include "core/app_error.h"
#include "history/history_store.h"
#include "platform/app.h"

namespace murmia::session {

inline constexpr std::chrono::seconds auto_dismiss_delay{2};

// Under the history lock: status failed (interrupted for Interrupted), the kind's Russian text and name, now as
// the update time; stored audio names that no longer name a file in the audio folder (nor its ".wav.tmp") are
// cleared; a missing duration is restored from the audio. A missing row is no error. Must not be called with the
// history lock held.
Result<void> persist_recording_failure(AppContext& ctx, std::string_view recording_id, const AppError& error);

// The notification for an error kind, unless it is Cancelled or notifications are off. Never fails.
void show_error_toast(const platform::AppHandle& app, ErrorKind kind);

// Reads the overlay epoch and starts run_auto_dismiss detached on the runtime.
void schedule_auto_dismiss(const platform::AppHandle& app, std::uint64_t generation);

struct AutoDismissTask {
  platform::AppHandle app;
  platform::Duration delay = auto_dismiss_delay;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};
// Sleeps on the clock, then dismisses only while the generation (never 0) and the overlay epoch are unchanged and
// the session rests in Completed or Failed.
void run_auto_dismiss(AutoDismissTask task);

// For a row whose duration is 0 or less: the first of the raw and processed audio that is a bare name of a
// regular file inside the audio folder and reports a duration above 0.
void restore_capture_duration(const std::filesystem::path& audio_dir, history::HistoryRecording& row);

AppError clone_app_error(const AppError& error);

// The row of a capture that ended after its session was given up: interrupted (failed for a stream failure), with
// the outcome's duration and file name and the code and message the outcome's flags decide.
void persist_interrupted_capture_result(AppContext& ctx, std::string_view recording_id,
                                        const audio::CaptureOutcome& outcome);

}  // namespace murmia::session
