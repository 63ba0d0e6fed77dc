// What follows a failed dictation, retry or reprocessing: the failure on the recording's row (written by
// recording_row.h, included here for the callers of both), the notification, and the automatic dismissal of the
// failed session 2 s later unless something newer started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "app/session/recording_row.h"
#include "audio/capture/capture_outcome.h"
#include "core/app_error.h"
#include "history/history_store.h"
#include "platform/app.h"

namespace murmia::session {

inline constexpr std::chrono::seconds auto_dismiss_delay{2};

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

AppError clone_app_error(const AppError& error);

}  // namespace murmia::session
