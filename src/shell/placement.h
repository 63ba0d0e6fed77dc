// The main window opens where the user works: centred in the work area of the monitor that holds the user's
// foreground window, or else the one under the pointer. All values are physical pixels.
#pragma once

#include <memory>

#include "core/app_error.h"
#include "platform/app.h"
#include "platform/window_geometry.h"
#include "ui_config/startup_context.h"

namespace murmia::shell {

inline constexpr platform::Rect fallback_work_area{0, 0, 1920, 1080};

// The built-in context as the set-up keeps it, for the tray image and the window configuration.
struct ShellFacts {
  std::shared_ptr<const ui_config::StartupContext> startup;
};

// Centred in the work area; a window larger than it keeps to its left or top edge.
platform::Point centred_position(const platform::Rect& work, std::int32_t width, std::int32_t height);
// The work area position_window uses (steps of monitor choice and fall-backs).
platform::Rect choose_work_area(const platform::AppHandle& app);

// Places "main"; never shows, hides or resizes it, never fails.
void position_window(const platform::AppHandle& app);
// The configured size again, un-maximised, then placed. StorageFailed with the fixed texts or the framework's.
Result<void> reset_main_window(const platform::AppHandle& app);

}  // namespace murmia::shell
