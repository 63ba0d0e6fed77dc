/*
 * Runs the native HUD window on a thread of its own and places the webview overlay. On the HUD
 * thread a timer sends wm::timer to the window, and hud_tick then takes a snapshot, places the
 * HUD, tests the pointer and renders. Other threads reach the HUD through the shared stop flag,
 * the window-handle cell and posted messages. A click on the pill during an active session starts
 * a cancellation task. The overlay functions share the placement arithmetic and the DPI lookup but
 * work on a webview window.
 */
#include "shell/hud/native_hud.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/dictation/cancel.h"
#include "app/session/app_context.h"
#include "platform/clock.h"
#include "platform/gdi.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/registry.h"
#include "platform/runtime.h"
#include "platform/test_switch.h"
#include "platform/webview_window.h"

namespace murmia::shell {
namespace {

constexpr std::string_view hud_target = "murmia_lib::windows_int::native_hud";
constexpr std::string_view overlay_target = "murmia_lib::windows_int::overlay";

// With the test switch a run can ask the HUD thread to misbehave: "silent" never reports and stops when told,
// "hung" never reports and never stops, "hung_after_ready" reports its window and then never stops.
std::string hud_stand_in() {
  const platform::TestConfig* config = platform::test_config();
  if (!config) return {};
  auto found = config->values.find("native_hud");
  return found != config->values.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void wait_until_stopped(const std::atomic<bool>& stop, bool ignore_stop) {
  while (ignore_stop || !stop.load()) platform::sys_clock().sleep_for(std::chrono::milliseconds(50));
}

// Goes by the order of the alternatives in SessionState: indexes 1 to 7 count as active. Inserting
// or moving an alternative changes what can be hovered and cancelled without a compile error.
bool is_active(const session::SessionState& s) { return s.index() >= 1 && s.index() <= 7; }

// The same capsule as the drawn pill, in logical units, with the radius taken off, so 0 or less is
// inside: the centre (160, 34) gives -26 and (310, 34) gives 2. A change of the drawn shape needs
// the same change here.
double pill_distance(double px, double py) {
  const double qx = std::abs(px - 160) - 122;
  const double qy = std::abs(py - 34);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 26;
}

std::optional<double> dpi_scale(platform::Hmonitor monitor) {
  auto dpi = platform::get_dpi_for_monitor(monitor);
  if (!dpi || *dpi == 0) return std::nullopt;
  return static_cast<double>(*dpi) / 96.0;
}

// A rounding of the half away from zero into the 32-bit range; not-a-number gives 0.
std::int32_t rounded(double v) {
  v = std::round(v);
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// A failed frame ends this HUD rather than being retried: destroying the window leads to
// wm::destroy, which clears the shared handle and, on the HUD thread, stops the loop.
void frame_failed(HudWindowState& state, platform::Hwnd window, const HudFrameError& error) {
  platform::show_window(window, platform::ShowCommand::hide);
  state.shown = false;
  log::error(hud_target, "native HUD frame failed", {{"error", error.message}, {"code", std::int64_t{error.code}}});
  platform::destroy_window(window);
}

void hud_tick(HudWindowState& state, platform::Hwnd window) {
  if (state.stop && state.stop->load()) {
    platform::destroy_window(window);
    return;
  }
  std::optional<dictation::HudSnapshot> snapshot = state.snapshot_source ? state.snapshot_source() : std::nullopt;
  if (!snapshot) return;
  // Generation and epoch together identify what the HUD is showing. A new pair restarts the
  // recording timer and drops hover and press, so a click begun on the old pair cannot act on the
  // new one.
  const bool changed =
      !state.last || state.last->generation != snapshot->generation || state.last->epoch != snapshot->epoch;
  if (changed) {
    state.draw.change_time = platform::sys_clock().now();
    state.draw.hover = false;
    state.press.reset();
  }
  if (!snapshot->visible) {
    if (state.shown) platform::show_window(window, platform::ShowCommand::hide);
    state.shown = false;
    state.draw.hover = false;
    state.press.reset();
    // The pair is remembered while hidden too, so showing it again does not restart the timer.
    state.last = std::move(snapshot);
    return;
  }
  // An unchanged, visible HUD stays where it is even if the cursor moves to another monitor.
  // Placement comes before the hover test and the drawing because both use the new position and
  // scale.
  if (changed || !state.shown || state.replace) place_hud(state.draw, *snapshot);
  state.draw.hover = state.shown && hud_pointer_over_pill(state, window) && is_active(snapshot->state);
  // A tick that finds the pointer off the pill drops the press, so dragging away and back after
  // that does not cancel.
  if (!state.draw.hover) state.press.reset();
  if (auto drawn = render_hud_frame(state.draw, *snapshot, window, platform::sys_clock().now()); !drawn) {
    frame_failed(state, window, drawn.error());
    return;
  }
  // The first frame is drawn before the window is shown, so it appears with its content.
  // no_activate leaves the keyboard focus where it is.
  if (!state.shown) {
    if (!platform::set_window_pos_topmost(window, platform::swp::show_window | platform::swp::no_activate |
                                                      platform::swp::no_move | platform::swp::no_size)) {
      const std::uint32_t code = platform::last_error();
      frame_failed(state, window,
                   HudFrameError{platform::hresult_from_win32(code),
                                 platform::system_message(static_cast<platform::LStatus>(code))});
      return;
    }
  }
  state.shown = true;
  // Cleared only after a successful frame; a request that arrives while hidden waits for the next
  // visible one.
  state.replace = false;
  state.last = std::move(snapshot);
}

}  // namespace

std::optional<platform::Rect> cursor_work_area() {
  auto cursor = platform::get_cursor_pos();
  if (!cursor) return std::nullopt;
  return platform::get_monitor_work_area(platform::monitor_from_point(*cursor));
}

// Work area and scale fall back separately: first the target window's monitor, then the cursor's,
// then fixed defaults. The scale is held between 0.75 and 4, so hud_pointer_over_pill can divide
// by it.
void place_hud(HudDrawState& draw, const dictation::HudSnapshot& snapshot) {
  std::optional<platform::Rect> work;
  std::optional<double> scale;
  if (snapshot.target_window != 0) {
    const platform::Hmonitor monitor = platform::monitor_from_window(snapshot.target_window);
    work = platform::get_monitor_work_area(monitor);
    scale = dpi_scale(monitor);
  }
  if (!work) work = cursor_work_area();
  if (!scale) {
    if (auto cursor = platform::get_cursor_pos()) scale = dpi_scale(platform::monitor_from_point(*cursor));
  }
  draw.scale = std::clamp(scale.value_or(1.0), 0.75, 4.0);
  const OverlayPlacement at = overlay_placement(work.value_or(fallback_overlay_work_area), draw.scale);
  draw.x = at.x;
  draw.y = at.y;
}

// Centres the box and sets it 48 logical units above the bottom of the work area. For an area of
// 1920 × 1040 at the origin and scale 1.5, the box is 480 × 108 and the margin 72, so x = 720 and
// y = 860. An area too small gives its left or top edge.
OverlayPlacement overlay_placement(const platform::Rect& work, double scale) {
  OverlayPlacement at;
  at.width = std::max(rounded(320 * scale), 0);
  at.height = std::max(rounded(72 * scale), 0);
  const std::int32_t margin = rounded(48 * scale);
  const std::int64_t span = std::max<std::int64_t>(std::int64_t{work.right} - work.left, 0);
  at.x = static_cast<std::int32_t>(work.left + std::max<std::int64_t>(span - at.width, 0) / 2);
  at.y = static_cast<std::int32_t>(
      std::max<std::int64_t>(std::int64_t{work.bottom} - margin - at.height, std::int64_t{work.top}));
  return at;
}

// window_from_point rejects the pointer when another window lies on top. The physical cursor
// position is then turned into logical units with the placement last stored in the draw state.
bool hud_pointer_over_pill(const HudWindowState& state, platform::Hwnd window) {
  auto cursor = platform::get_cursor_pos();
  if (!cursor || platform::window_from_point(*cursor) != window) return false;
  const double px = (cursor->x - state.draw.x) / state.draw.scale;
  const double py = (cursor->y - state.draw.y) / state.draw.scale;
  return pill_distance(px, py) <= 0;
}

platform::LResult hud_window_proc(HudWindowState& state, platform::Hwnd window, platform::Msg msg, platform::WParam,
                                  platform::LParam) {
  switch (msg) {
    case platform::wm::mouse_activate:
      return platform::ma_no_activate;
    case platform::wm::timer:
      hud_tick(state, window);
      return 0;
    case platform::wm::lbutton_down:
      if (state.draw.hover) {
        if (state.last && is_active(state.last->state)) {
          state.press = HudWindowState::Press{state.last->generation, state.last->epoch};
        } else {
          state.press.reset();
        }
      }
      return 0;
    case platform::wm::lbutton_up: {
      // The press is used up whatever follows. Cancelling needs the pointer over the pill at this
      // moment and the same generation and epoch: pressed at generation 4 and released at 5 does
      // nothing.
      const auto press = std::exchange(state.press, std::nullopt);
      if (press && hud_pointer_over_pill(state, window) && state.last && state.last->visible &&
          is_active(state.last->state) && state.last->generation == press->generation &&
          state.last->epoch == press->epoch && state.cancel) {
        state.cancel(press->generation, press->epoch);
      }
      return 0;
    }
    // Posting lets the current message finish first; hud_replace_message then only sets a flag,
    // and the next tick with a visible snapshot does the move.
    case platform::wm::display_change:
    case platform::wm::dpi_changed:
      (void)platform::post_message(window, hud_replace_message, 0, 0);
      return 0;
    case hud_replace_message:
      state.replace = true;
      return 0;
    case platform::wm::close:
      platform::destroy_window(window);
      return 0;
    case platform::wm::destroy:
      if (state.window_cell) state.window_cell->exchange(0);
      return 0;
    default:
      return platform::def_window_proc(window, msg, 0, 0);
  }
}

// The window procedure holds a shared_ptr to the state, which keeps it alive while the procedure
// is installed. The size set here lasts only until the first frame sets its own.
platform::Hwnd create_hud_window(const std::shared_ptr<HudWindowState>& state) {
  const platform::Hwnd window = platform::create_window("Murmia Native HUD", "MurmiaNativeHud", false);
  if (window == 0) return 0;
  platform::set_window_proc(window, [state](platform::Hwnd w, platform::Msg m, platform::WParam wp,
                                            platform::LParam lp) { return hud_window_proc(*state, w, m, wp, lp); });
  (void)platform::set_window_ex_style(window, platform::ws_ex::no_activate | platform::ws_ex::layered |
                                                  platform::ws_ex::tool_window | platform::ws_ex::topmost);
  (void)platform::set_window_rect(window, {0, 0, 320, 72});
  return window;
}

void spawn_hud_cancellation(const platform::AppHandle& app, std::uint64_t generation, std::uint64_t epoch) {
  // cancel_session answers nothing: a stale pair or a finished session end without effect, so there is no error
  // to report from the task.
  (void)platform::Runtime::global().spawn_blocking([app, generation, epoch] {
    dictation::cancel_session(app, dictation::cancel_request::Guarded{generation, epoch});
  });
}

void run_hud_window_thread(platform::AppHandle app, NativeHudHandle shared,
                           platform::OneshotSender<HudReadiness> ready) {
  const std::string stand_in = hud_stand_in();
  if (stand_in == "silent" || stand_in == "hung") {
    wait_until_stopped(*shared.stop, stand_in == "hung");
    return;
  }
  if (stand_in == "hung_after_ready") {
    const platform::Hwnd window = platform::create_window("", "MurmiaNativeHud", false);
    shared.hwnd->store(window);
    ready.send(window);
    wait_until_stopped(*shared.stop, true);
    return;
  }
  // The window's loop must outlive any message posted to the window from another thread, which may still look
  // the loop up while the window goes away; one small loop per HUD start is kept for the life of the process.
  auto* loop = new platform::MainLoop();
  auto state = std::make_shared<HudWindowState>();
  state->draw.change_time = platform::sys_clock().now();
  state->snapshot_source =
      dictation::HudSnapshotProvider(std::weak_ptr<session::AppContext>(app.try_state<session::AppContext>()));
  state->cancel = [app](std::uint64_t generation, std::uint64_t epoch) {
    spawn_hud_cancellation(app, generation, epoch);
  };
  state->window_cell = shared.hwnd;
  state->stop = shared.stop;
  const platform::Hwnd window = create_hud_window(state);
  if (window == 0) {
    ready.send(std::string("the HUD window could not be created"));
    return;
  }
  // The loop is attached before the handle is published, so a message posted through the cell
  // finds it.
  platform::set_window_loop(window, *loop);
  shared.hwnd->store(window);
  // Every message of the window, the ticks among them, runs on this thread's loop; WM_DESTROY ends it.
  platform::set_window_proc(window,
                            [state, loop](platform::Hwnd w, platform::Msg m, platform::WParam wp, platform::LParam lp) {
                              const platform::LResult result = hud_window_proc(*state, w, m, wp, lp);
                              if (m == platform::wm::destroy) loop->quit(0);
                              return result;
                            });
  const auto timer = loop->add_timer(hud_tick_period, hud_tick_period,
                                     [window] { (void)platform::send_message(window, platform::wm::timer, 1, 0); });
  ready.send(window);
  loop->run();
  loop->cancel_timer(timer);
  if (platform::is_window(window)) platform::destroy_window(window);
  shared.hwnd->store(0);
}

// Asks twice, by flag and by close message, because either may reach the thread first. The wait is
// bounded, so a hung thread is detached instead of blocking the caller. Called on the HUD thread
// itself, it would wait out the whole limit, since that thread cannot finish meanwhile.
void stop_native_hud(NativeHudHandle& hud) {
  hud.stop->store(true);
  if (const platform::Hwnd window = hud.hwnd->load(); window != 0) {
    (void)platform::post_message(window, platform::wm::close, 0, 0);
  }
  if (!hud.thread) return;
  const platform::Instant deadline = platform::Clock::saturating_add(platform::sys_clock().now(), hud_stop_wait);
  while (!hud.thread->is_finished() && platform::sys_clock().now() < deadline) {
    platform::sys_clock().sleep_for(std::chrono::milliseconds(10));
  }
  if (hud.thread->is_finished()) {
    (void)hud.thread->join();
  } else {
    log::error(app_hud_log_target, "native HUD thread did not stop in time; leaving it detached",
               {{"limit_ms", static_cast<std::int64_t>(std::chrono::milliseconds(hud_stop_wait).count())}});
    hud.thread->detach();
  }
  hud.thread.reset();
}

bool native_hud_shows_session(session::AppContext& ctx) {
  // A non-zero handle alone is not enough, as the window may have gone since; is_window asks
  // Windows whether it still exists.
  return ctx.overlay().keep_native_hud_if(
      [](const NativeHudHandle& hud) { return hud.hwnd->load() != 0 && platform::is_window(hud.hwnd->load()); },
      [](NativeHudHandle& old) { stop_native_hud(old); });
}

std::expected<platform::WebviewWindow, std::string> create_overlay_window(const platform::AppHandle& app) {
  if (auto existing = platform::get_webview_window(app, "overlay")) return *existing;
  auto window = platform::create_webview_window(app, "overlay", "Murmia Overlay");
  if (auto hwnd = window.hwnd()) (void)platform::set_skip_taskbar(*hwnd, true);
  return window;
}

void apply_overlay_window_style(platform::Hwnd window) {
  const std::uint32_t ex = platform::get_window_ex_style(window);
  // The net effect is to add no_activate and tool_window and to remove app_window, which would
  // force a taskbar button.
  std::uint32_t wanted =
      ex & ~(platform::ws_ex::no_activate | platform::ws_ex::app_window | platform::ws_ex::tool_window);
  wanted |= platform::ws_ex::no_activate | platform::ws_ex::tool_window;
  std::uint32_t flags = platform::swp::no_activate | platform::swp::no_move | platform::swp::no_size;
  if (wanted != ex) {
    (void)platform::set_window_ex_style(window, wanted);
    flags |= platform::swp::frame_changed;
  }
  (void)platform::set_window_pos_topmost(window, flags);
  // Blur-behind with an empty region blurs nothing but makes the compositor honour the window's
  // alpha. The region stays ours and is deleted below; a failure is only logged.
  const platform::Hrgn region = platform::create_empty_region();
  std::string failure;
  if (region == 0) {
    failure = platform::system_message(static_cast<platform::LStatus>(platform::last_error()));
  } else if (auto blurred = platform::dwm_enable_blur_behind(window, region); !blurred) {
    failure = fmt::format("HRESULT 0x{:08X}", static_cast<std::uint32_t>(blurred.error()));
  }
  if (region != 0) platform::delete_region(region);
  if (!failure.empty()) log::warn(overlay_target, "overlay alpha blending restoration failed", {{"error", failure}});
}

void place_overlay_window(const platform::WebviewWindow& window) {
  auto hwnd = window.hwnd();
  if (!hwnd) return;
  std::optional<platform::Rect> work;
  std::optional<double> scale;
  platform::Hwnd target = 0;
  if (auto ctx = window.app().try_state<session::AppContext>()) {
    if (auto recorded = ctx->dictation().insertion_target()) target = recorded->root;
  }
  if (target != 0) {
    const platform::Hmonitor monitor = platform::monitor_from_window(target);
    work = platform::get_monitor_work_area(monitor);
    scale = dpi_scale(monitor);
  }
  if (!work) work = cursor_work_area();
  const double own_scale = platform::window_scale_factor(*hwnd).value_or(1.0);
  const OverlayPlacement at = overlay_placement(work.value_or(fallback_overlay_work_area), scale.value_or(own_scale));
  // The inner size is logical: the framework keeps it at 320×72 in the scale of the monitor the window ends up
  // on, as it does when a move brings the window onto a monitor of another DPI.
  (void)platform::set_window_rect(*hwnd, {at.x, at.y, at.x + at.width, at.y + at.height});
  // Measured again after the move: placed for scale 1 and settled at 1.5, the window is resized to
  // 480 × 108 at the same corner.
  const double settled = platform::window_scale_factor(*hwnd).value_or(own_scale);
  const std::int32_t w = std::max(rounded(320 * settled), 0);
  const std::int32_t h = std::max(rounded(72 * settled), 0);
  (void)platform::set_window_rect(*hwnd, {at.x, at.y, at.x + w, at.y + h});
}

// Placing and styling come before showing, so the overlay appears in position and without taking
// the focus.
void present_overlay_window(const platform::WebviewWindow& window) {
  place_overlay_window(window);
  auto hwnd = window.hwnd();
  if (!hwnd) return;
  apply_overlay_window_style(*hwnd);
  platform::show_window(*hwnd, platform::ShowCommand::show_no_activate);
  (void)platform::set_window_pos_topmost(
      *hwnd, platform::swp::show_window | platform::swp::no_activate | platform::swp::no_move | platform::swp::no_size);
}

}  // namespace murmia::shell
