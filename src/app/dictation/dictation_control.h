// Dictation control: the toggle that starts or stops a dictation, the start with its history row and capture
// start worker, the outcome of that start on the main thread, the explicit and automatic stop, the stop of a
// stale capture start and the focus return after a start. Nothing here waits for the audio device on the main
// thread; every wait for a capture runs on a thread of its own.
//
// Lock order: exit_flags_lock (the session operation lock) before operation_lock (the capture owner lock), both
// held across each session operation; every other lock of the context is taken alone inside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/capture_control.h"
#include "app/capture/capture_controller.h"
#include "app/session/app_context_fwd.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "settings_model/app_settings.h"

namespace murmia::dictation {

inline constexpr platform::Duration auto_stop_period = std::chrono::milliseconds(50);
inline constexpr platform::Duration focus_return_delay = std::chrono::milliseconds(40);
// How often a running recording renews the OpenRouter warm-up. The HTTPS client stops reusing a connection that has
// stood idle for about two minutes, and servers close idle ones sooner: without a renewal the request at the stop
// of a long recording would set up a connection of its own, with its handshakes, while the user waits.
inline constexpr platform::Duration prewarm_renewal_period = std::chrono::seconds(50);
// How long after a length-limit stop the next press of the toggle is still taken as the stop the user meant.
inline constexpr platform::Duration limit_stop_press_window = std::chrono::seconds(5);

// What the start needs of the shell, which stands above this room; set once at set-up. Without them (tests) the
// comparison state is not sent, an existing "overlay" window is only shown, and no native HUD is consulted.
struct DictationShellHooks {
  // "compare://state" with the current comparison state.
  std::function<void(const platform::AppHandle&)> publish_compare_state;
  // True when a native HUD window shows the session; otherwise a HUD that is left is stopped and false answered.
  std::function<bool(const platform::AppHandle&)> native_hud_shows_session;
  // The "overlay" window placed and shown topmost without the focus, created from "overlay.html" when missing.
  std::function<std::expected<void, std::string>(const platform::AppHandle&)> present_overlay_window;
};
// Also hands publish_compare_state to the captures' hand-over (capture::install_compare_state_hook).
void install_dictation_shell_hooks(DictationShellHooks hooks);

// Starts a dictation from idle, completed or failed, stops a recording one, and leaves every other state alone.
Result<void> toggle_dictation_session(const platform::AppHandle& app);
// DisclosureRequired, TranscriptionInProgress, IllegalTransition or StorageFailed; returns once the capture start
// worker runs.
Result<void> start_dictation(const platform::AppHandle& app);

// What a start hands to its capture start worker.
struct CaptureStartJob {
  platform::AppHandle app;
  std::shared_ptr<session::AppContext> ctx;
  std::filesystem::path output_path;
  RecordingId recording_id;
  std::optional<std::string> device_name;
  // Cleared only by finish_timed_out_capture; decides who clears capture_starting after a start time-out.
  std::shared_ptr<std::atomic<bool>> late_exit_pending = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<capture::CaptureHandle> meter_capture;
  std::uint64_t generation = 0;
  capture::CaptureBody body;   // the capture thread's body; the capture writer unless a test hands in its own
  settings::DspPreset preset;  // what the dictation's stream is made with
  settings::SilenceCompressionSettings silence;
};
void run_capture_start_worker(CaptureStartJob job);

struct CaptureStartResult {
  platform::AppHandle app;
  capture::CaptureStartOutcome outcome;
  std::uint64_t generation = 0;
  RecordingId recording_id;
  std::optional<std::string> device_name;
  bool timed_out = false;
  std::shared_ptr<std::atomic<bool>> late_exit_pending;
};
// Main thread.
void finish_capture_start(CaptureStartResult result);
// On the watcher of a timed-out start, once its capture thread has ended.
void finish_timed_out_capture(const platform::AppHandle& app, const RecordingId& recording_id,
                              const std::shared_ptr<session::AppContext>& ctx,
                              const std::shared_ptr<std::atomic<bool>>& late_exit_pending);

// Main thread. Success without effect unless recording with a capture held; IllegalTransition when StopRequested
// is refused. `skip_target` keeps the insertion target the start recorded.
Result<void> stop_dictation(const platform::AppHandle& app, bool skip_target);
// Watches a recording of `generation` until it is no longer recording: stops it once its capture has ended by
// itself, and renews the warm-up every prewarm_renewal_period while it records.
void run_auto_stop_watcher(platform::AppHandle app, std::uint64_t generation);
void apply_auto_stop(const platform::AppHandle& app);

struct ExplicitStopJob {
  platform::AppHandle app;
  std::optional<RecordingId> recording_id;
  std::shared_ptr<capture::CaptureHandle> handle;
  std::uint64_t generation = 0;
};
void run_explicit_stop_worker(ExplicitStopJob job);
// Main thread: the time-out notification, only while that stop is still the current one and still pending.
void notify_stop_timeout(const platform::AppHandle& app, const AppError& error, std::uint64_t generation);

// The "overlay" window, then the "main" window, each when it exists.
std::vector<platform::Hwnd> own_window_handles(const platform::AppHandle& app);

// A capture whose start outcome came after its dictation was given up: stopped within 8 s and settled; the late
// waiter settles it when it outlives the limit. capture_starting is cleared only once the capture is settled.
struct StaleCaptureStop {
  std::shared_ptr<session::AppContext> ctx;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<capture::CaptureHandle> handle;
  RecordingId recording_id;
};
void run_stale_capture_stop_worker(StaleCaptureStop context);

// 40 ms after a start: gives the foreground back to the target when one of the program's windows took it.
void run_start_focus_return(platform::AppHandle app, std::uint64_t generation);

}  // namespace murmia::dictation
