// Showing one desktop notification without making the caller wait for the desktop.
#pragma once

#include <string>

#include "core/app_error.h"
#include "platform/app.h"

namespace murmia::lifecycle {

// Starts a short-lived thread that shows the toast and answers once the thread runs; a failure inside that thread
// is logged there ("system toast failed"). A thread that cannot be started is the error (StorageFailed with the
// system's text), and nothing is shown.
Result<void> show_system_toast(const platform::AppHandle& app, std::string title, std::string body);

}  // namespace murmia::lifecycle
