// Desktop notifications for the whole program: one toast with a title and a body, shown without making the
// caller wait for the desktop. Callers decide beforehand whether a notification is wanted and what it says.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"
#include "platform/app.h"

namespace murmia::notify {

// What one notification's thread owns from its start to its end.
struct NotificationRequest {
  platform::AppHandle app;  // used only to reach the main thread at the end
  std::string title;
  std::string body;
};

// Starts one detached, unnamed thread running run_system_toast on copies of the texts and answers at once,
// before the toast is on the screen. A thread that cannot be started is the error (StorageFailed with the
// system's text), and nothing is shown.
Result<void> show_system_toast(const platform::AppHandle& app, std::string_view title, std::string_view body);

// The notification's thread: shows the toast ("system toast failed" in the log when the desktop refuses it), waits
// for its first response without a limit, and on an activation hands show_main_window to the main thread. A
// dismissal, a closed channel or a main thread that no longer takes tasks ends it quietly.
void run_system_toast(NotificationRequest request);

}  // namespace murmia::notify
