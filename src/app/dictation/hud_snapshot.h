// What the native HUD draws on each repaint tick, read without ever waiting: every lock is tried once and a busy
// one gives no snapshot, so the HUD keeps its last frame instead of holding up the session. Only a weak reference
// to the context is kept, so a HUD that outlives the context gets nothing rather than keeping it alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/app_context_fwd.h"
#include "app/session/session_state.h"
#include "audio/capture/capture_levels.h"
#include "platform/desktop.h"

namespace murmia::capture {
struct CaptureHandle;
}  // namespace murmia::capture

namespace murmia::dictation {

struct HudSnapshot {
  session::SessionState state;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  bool visible = false;  // the overlay flag, but never in Idle or Completed
  bool limit_reached = false;
  // What a click on the HUD's cancel control sends as its guarded cancel.
  std::uint64_t cancel_generation = 0;
  std::uint64_t cancel_epoch = 0;
  std::string language;  // "en" or "ru"
  std::string theme;
  std::string accent_family;
  std::uint16_t accent_shade = 0;
  std::vector<float> levels;         // the running dictation capture's level history, oldest first
  platform::Hwnd target_window = 0;  // the insertion target's root window; 0 without a target
};

// None when the context is gone or any lock it needs is busy at that instant.
std::optional<HudSnapshot> read_hud_snapshot(const std::weak_ptr<session::AppContext>& context);

// The meter of the capture, when its lock could be taken at once.
std::optional<audio::CaptureLevelsData> copy_capture_levels(const capture::CaptureHandle& handle);

// What the HUD's window thread holds and calls on every tick.
class HudSnapshotProvider {
 public:
  explicit HudSnapshotProvider(std::weak_ptr<session::AppContext> context) : context_(std::move(context)) {}
  std::optional<HudSnapshot> operator()() const { return read_hud_snapshot(context_); }

 private:
  std::weak_ptr<session::AppContext> context_;
};

}  // namespace murmia::dictation
