// The experimental native HUD's thread ("native-hud") and the overlay window that stands in when it is not used.
// This build carries the least of both: the HUD thread makes its window and reports it, then waits to be
// stopped; the overlay window is the framework's "overlay" window at the bottom of the work area.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/session/app_context.h"
#include "platform/app.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/webview_window.h"

namespace murmia::session {

// What the HUD thread shares with the rest of the program.
struct NativeHudHandle {
  std::shared_ptr<std::atomic<platform::Hwnd>> hwnd = std::make_shared<std::atomic<platform::Hwnd>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<platform::JoinHandle<void>> thread;
};

}  // namespace murmia::session

namespace murmia::shell {

using NativeHudHandle = session::NativeHudHandle;
// The window handle, or the failure text.
using HudReadiness = std::variant<platform::Hwnd, std::string>;

inline constexpr std::chrono::seconds hud_ready_wait{3};
// How long stopping waits for the HUD thread before leaving it detached.
inline constexpr std::chrono::seconds hud_stop_wait{2};

// The thread's body: makes the HUD window, sends one readiness message, then runs until the window closes or
// the stop flag is set.
void run_hud_window_thread(platform::AppHandle app, NativeHudHandle shared,
                           platform::OneshotSender<HudReadiness> ready);

// Sets the stop flag, posts WM_CLOSE to a known window and waits for the thread up to hud_stop_wait on the
// installed clock; a thread that does not end by then is detached with an ERROR. Safe on an ended thread.
void stop_native_hud(NativeHudHandle& hud);

// The overlay window "overlay" on "overlay.html", created when missing; the framework's text on failure.
std::expected<platform::WebviewWindow, std::string> create_overlay_window(const platform::AppHandle& app);
void apply_overlay_window_style(platform::Hwnd window);
// 320×72 logical pixels, centred at the bottom of its monitor's work area, 48 logical pixels above the edge.
void place_overlay_window(const platform::WebviewWindow& window);

}  // namespace murmia::shell
