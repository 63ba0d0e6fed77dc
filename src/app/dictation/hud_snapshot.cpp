/*
 * Collects one frame's data for the HUD from the exit flags, session, overlay, settings and
 * dictation slots, using try-locks. A busy lock on these ends the read with no snapshot, while a
 * busy level meter merely leaves the levels empty. The exit lock is held from the first read to
 * the last.
 */
#include "app/dictation/hud_snapshot.h"

#include <mutex>
#include <utility>

#include "app/capture/capture_controller.h"
#include "app/session/app_context.h"
#include "core/app_error.h"

namespace murmia::dictation {
namespace {

// Other settings fall back to detection: "ru" stays "ru", while "de" or an empty value gives what
// detect_ui_language reports.
std::string hud_language(const std::string& configured) {
  if (configured == "en" || configured == "ru") return configured;
  return std::string(detect_ui_language());
}

}  // namespace

// None stands both for a capture without a meter and for a meter that is being written at this
// moment.
std::optional<audio::CaptureLevelsData> copy_capture_levels(const capture::CaptureHandle& handle) {
  if (!handle.levels) return std::nullopt;
  auto data = handle.levels->data.try_lock();
  if (!data) return std::nullopt;
  return **data;
}

std::optional<HudSnapshot> read_hud_snapshot(const std::weak_ptr<session::AppContext>& context) {
  // The strong reference keeps the context alive until the read is over, even if its last other
  // owner lets go meanwhile.
  std::shared_ptr<session::AppContext> shared = context.lock();
  if (!shared) return std::nullopt;
  session::AppContext& ctx = *shared;

  std::unique_lock flags(ctx.exit().exit_flags_lock(), std::try_to_lock);
  if (!flags.owns_lock()) return std::nullopt;

  HudSnapshot snapshot;
  bool overlay_flag = false;
  {
    // Stays locked while the overlay counters are read, so the state cannot change between the two
    // reads.
    auto session = ctx.session().try_lock();
    if (!session) return std::nullopt;
    {
      const std::optional<session::OverlayCounters> overlay = ctx.overlay().try_overlay();
      if (!overlay) return std::nullopt;
      snapshot.revision = overlay->revision;
      snapshot.generation = overlay->generation;
      snapshot.epoch = overlay->epoch;
      overlay_flag = overlay->visible;
      snapshot.limit_reached = overlay->limit_reached;
    }
    snapshot.state = **session;
  }
  snapshot.visible = overlay_flag && !std::holds_alternative<session::state::Idle>(snapshot.state) &&
                     !std::holds_alternative<session::state::Completed>(snapshot.state);
  snapshot.cancel_generation = snapshot.generation;
  snapshot.cancel_epoch = snapshot.epoch;

  auto settings = ctx.settings().try_lock();
  if (!settings) return std::nullopt;
  snapshot.language = hud_language((*settings)->ui_language);
  {
    const std::optional<platform::Hwnd> target = ctx.dictation().try_insertion_window();
    // No value means the slot was busy; a target of 0 is a valid answer and goes into the
    // snapshot.
    if (!target) return std::nullopt;
    // Every window the desktop hands out is a top-level one, so the target is its own root.
    snapshot.target_window = *target;
  }
  // The stored flag decides, not the state: a result still on screen keeps showing its levels.
  if (overlay_flag) {
    // try_read reports whether the slot could be read, not whether it held a capture, so an empty
    // slot still yields a snapshot with no levels.
    const bool read = ctx.dictation().dictation_capture().try_read([&](const auto& capture) {
      if (!capture) return;
      if (std::optional<audio::CaptureLevelsData> levels = copy_capture_levels(*capture)) {
        snapshot.levels = std::move(levels->levels);
      }
    });
    if (!read) return std::nullopt;
  }
  snapshot.theme = (*settings)->theme;
  snapshot.accent_family = (*settings)->accent_color.family;
  snapshot.accent_shade = (*settings)->accent_color.shade;
  settings->unlock();
  flags.unlock();
  return snapshot;
}

}  // namespace murmia::dictation
