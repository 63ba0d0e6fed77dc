// The experimental native HUD's thread ("native-hud") with its layered window, and the "overlay" web window that
// shows the session when the HUD does not run. The HUD thread owns its window and everything drawn into it; the
// main thread only sets the stop flag and posts WM_CLOSE.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/dictation/hud_snapshot.h"
#include "app/session/app_context_fwd.h"
#include "app/session/native_hud_handle.h"
#include "shell/hud/hud_render.h"
#include "platform/app.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/webview_window.h"
#include "platform/window_geometry.h"

namespace murmia::shell {

using NativeHudHandle = session::NativeHudHandle;
// The window handle, or the failure text.
using HudReadiness = std::variant<platform::Hwnd, std::string>;

// The log target of the HUD as the app sees it (start, readiness, stop); the window itself logs as windows_int.
inline constexpr std::string_view app_hud_log_target = "murmia_lib::app::native_hud";

inline constexpr std::chrono::seconds hud_ready_wait{3};
// How long stopping waits for the HUD thread before leaving it detached.
inline constexpr std::chrono::seconds hud_stop_wait{2};
inline constexpr std::chrono::milliseconds hud_tick_period{50};
inline constexpr platform::Rect fallback_overlay_work_area{0, 0, 1920, 1040};
inline constexpr platform::Msg hud_replace_message = platform::wm::app + 1;

// One HUD window's state, owned by the HUD thread.
struct HudWindowState {
  struct Press {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
  };
  std::optional<Press> press;
  std::optional<dictation::HudSnapshot> last;
  HudDrawState draw;
  std::function<std::optional<dictation::HudSnapshot>()> snapshot_source;
  std::function<void(std::uint64_t generation, std::uint64_t epoch)> cancel;
  std::shared_ptr<std::atomic<platform::Hwnd>> window_cell;
  std::shared_ptr<std::atomic<bool>> stop;
  bool shown = false;
  bool replace = true;
  ~HudWindowState() { release_hud_surfaces(draw); }
};

// The thread's body: makes the HUD window, sends one readiness message, then runs the window's messages until it
// is destroyed.
void run_hud_window_thread(platform::AppHandle app, NativeHudHandle shared,
                           platform::OneshotSender<HudReadiness> ready);
// The HUD window's procedure over its state.
platform::LResult hud_window_proc(HudWindowState& state, platform::Hwnd window, platform::Msg msg, platform::WParam,
                                  platform::LParam);
// Makes a HUD window on the calling thread with the procedure over `state`; 0 with last_error when it fails.
platform::Hwnd create_hud_window(const std::shared_ptr<HudWindowState>& state);
// Whether the cursor is over the pill of the HUD window (not over a transparent corner).
bool hud_pointer_over_pill(const HudWindowState& state, platform::Hwnd window);
// rcWork of the cursor's monitor; none when the cursor or the monitor cannot be read.
std::optional<platform::Rect> cursor_work_area();
// The placement for the snapshot: work area of the target's monitor, else the cursor's, else 1920×1040; scale from
// the target's monitor, else the cursor's, else 1.0, clamped to 0.75 … 4.0.
void place_hud(HudDrawState& draw, const dictation::HudSnapshot& snapshot);
// Runs the guarded cancel of the pair on the blocking pool without waiting for it.
void spawn_hud_cancellation(const platform::AppHandle& app, std::uint64_t generation, std::uint64_t epoch);

// Sets the stop flag, posts WM_CLOSE to a known window and waits for the thread up to hud_stop_wait on the
// installed clock; a thread that does not end by then is detached with an ERROR. Safe on an ended thread.
void stop_native_hud(NativeHudHandle& hud);

// True when a native HUD window shows the session; a stored handle whose window is gone is stopped and dropped
// first, so the overlay takes over.
bool native_hud_shows_session(session::AppContext& ctx);

// The overlay window "overlay" on "overlay.html", created when missing; the framework's text on failure.
std::expected<platform::WebviewWindow, std::string> create_overlay_window(const platform::AppHandle& app);
// The no-activate tool-window style, topmost, and per-pixel alpha restored through an empty blur region.
void apply_overlay_window_style(platform::Hwnd window);
// 320×72 logical pixels at the bottom centre of the insertion target's monitor (else the cursor's), 48 logical
// pixels above the work area's bottom edge.
void place_overlay_window(const platform::WebviewWindow& window);
// Places, styles and shows the window without activating it; failures are dropped.
void present_overlay_window(const platform::WebviewWindow& window);

// The physical placement of a 320×72 window 48 units above the bottom of the work area, centred.
struct OverlayPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
OverlayPlacement overlay_placement(const platform::Rect& work, double scale);

}  // namespace murmia::shell
