/*
 * Runs the native HUD's window thread, stops it, and creates and places the overlay window. The
 * thread and its owner share two atomics: hwnd, which is nonzero while a window is published, and
 * stop, which ends the thread's wait. run_hud_window_thread publishes its window before reporting
 * readiness, and stop_native_hud raises the flag and then waits for a limited time. The overlay
 * functions share no state with the thread.
 */
#include "lib/native_hud.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/test_switch.h"
#include "platform/webview_window.h"
#include "platform/window_geometry.h"

namespace murmia::shell {
namespace {

constexpr std::string_view hud_target = "murmia_lib::app::native_hud";

// With the test switch a run can ask the HUD thread to misbehave: "silent" never reports and stops when told,
// "hung" never reports and never stops, "hung_after_ready" reports its window and then never stops.
std::string hud_stand_in() {
  const platform::TestConfig* config = platform::test_config();
  if (!config) return {};
  auto found = config->values.find("native_hud");
  return found != config->values.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Polls every 50 ms, so a raised flag is noticed after at most about one sleep; with ignore_stop
// the loop has no end.
void wait_until_stopped(const std::atomic<bool>& stop, bool ignore_stop) {
  while (ignore_stop || !stop.load()) platform::sys_clock().sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

void run_hud_window_thread(platform::AppHandle, NativeHudHandle shared, platform::OneshotSender<HudReadiness> ready) {
  const std::string stand_in = hud_stand_in();
  if (stand_in == "silent" || stand_in == "hung") {
    // Returns without sending readiness, so the receiver gets no message through `ready`.
    wait_until_stopped(*shared.stop, stand_in == "hung");
    return;
  }
  const platform::Hwnd window = platform::create_window("", "MurmiaNativeHud", false);
  if (window == 0) {
    ready.send(std::string("the HUD window could not be created"));
    return;
  }
  // Stored before the message goes out, so whoever receives readiness already finds the handle in
  // shared.hwnd.
  shared.hwnd->store(window);
  ready.send(window);
  wait_until_stopped(*shared.stop, stand_in == "hung_after_ready");
  // Cleared before the window is destroyed, so a later stop does not load a dead handle and post
  // to it.
  shared.hwnd->store(0);
  (void)platform::destroy_window(window);
}

void stop_native_hud(NativeHudHandle& hud) {
  // The flag goes first because hwnd may still be 0, and then no message is posted.
  hud.stop->store(true);
  if (const platform::Hwnd window = hud.hwnd->load(); window != 0) {
    (void)platform::post_message(window, platform::wm::close, 0, 0);
  }
  if (!hud.thread) return;
  const platform::Instant deadline = platform::Clock::saturating_add(platform::sys_clock().now(), hud_stop_wait);
  while (!hud.thread->is_finished() && platform::sys_clock().now() < deadline) {
    platform::sys_clock().sleep_for(std::chrono::milliseconds(10));
  }
  // Asked again because the thread may have ended just as the deadline passed; joining a finished
  // thread does not hold up the caller.
  if (hud.thread->is_finished()) {
    (void)hud.thread->join();
  } else {
    log::error(hud_target, "native HUD thread did not stop in time; leaving it detached",
               {{"limit_ms", static_cast<std::int64_t>(std::chrono::milliseconds(hud_stop_wait).count())}});
    hud.thread->detach();
  }
  // Emptied on both paths, so a second stop returns at the check for a missing thread.
  hud.thread.reset();
}

std::expected<platform::WebviewWindow, std::string> create_overlay_window(const platform::AppHandle& app) {
  // An existing window is reused, so repeated calls do not make a second "overlay".
  if (auto existing = platform::get_webview_window(app, "overlay")) return *existing;
  return platform::create_webview_window(app, "overlay", "Murmia Overlay");
}

void apply_overlay_window_style(platform::Hwnd window) { (void)platform::set_skip_taskbar(window, true); }

void place_overlay_window(const platform::WebviewWindow& window) {
  auto hwnd = window.hwnd();
  if (!hwnd) return;
  const double scale = platform::window_scale_factor(*hwnd).value_or(1.0);
  const auto w = static_cast<std::int32_t>(320 * scale);
  const auto h = static_cast<std::int32_t>(72 * scale);
  const auto margin = static_cast<std::int32_t>(48 * scale);
  const platform::Rect work =
      platform::get_monitor_work_area(platform::monitor_from_window(*hwnd)).value_or(platform::Rect{0, 0, 1920, 1080});
  // At scale 1.5 the size is 480×108 and the margin 72; on a 1920×1080 work area at the origin x
  // is 720 and y is 900. Adding work.left keeps the window on its own monitor when that one does
  // not start at 0.
  const std::int32_t x = work.left + (work.right - work.left - w) / 2;
  const std::int32_t y = work.bottom - margin - h;
  (void)platform::set_window_rect(*hwnd, {x, y, x + w, y + h});
}

}  // namespace murmia::shell
