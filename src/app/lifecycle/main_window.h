// The main window ("main") as the tray, a second launch, the set-up sequence and an activated notification
// bring it forward or put it away. Main thread only; what happens is recorded in the run journal.
#pragma once

#include <optional>
#include <string_view>

#include "platform/app.h"
#include "platform/webview_window.h"

namespace murmia::lifecycle {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view navigate_event = "app://navigate";

// The window labelled "main", or none when it does not exist.
std::optional<platform::WebviewWindow> get_main_window(const platform::AppHandle& app);

// Taskbar button on, unminimise, show, focus (each attempted whatever the others did), then main_window_shown
// with whether the show worked, then "app://navigate" with "history" to every page; without a window only the
// event is sent. Never fails.
void show_main_window(const platform::AppHandle& app);

// Hide, then taskbar button off (each attempted whatever the other did), then main_window_hide_result. Without a
// window nothing happens.
void hide_main_window(const platform::AppHandle& app);

}  // namespace murmia::lifecycle
