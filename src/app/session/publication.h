// What the session tells the windows: the session state to the main window, the overlay snapshot to the overlay,
// the history and filter-sample notices, and the overlay hide. Every publication raises the overlay revision by
// exactly one, and "session://state" always goes out before the "overlay://snapshot" of the same change.
#pragma once

#include <cstdint>
#include <string>

#include "app/session/app_context_fwd.h"
#include "app/session/session_state.h"
#include "platform/app.h"

namespace murmia::session {

struct OverlaySnapshot {
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  bool visible = false;  // the stored flag, false while the session is idle or completed
  SessionState state;
  bool limit_reached = false;
};

// The counters and the state, each read under its own lock.
OverlaySnapshot read_overlay_snapshot(AppContext& ctx);
// {"revision":12,"generation":4,"epoch":7,"visible":true,"state":{"kind":"recording"},"limitReached":false}
std::string overlay_snapshot_json(const OverlaySnapshot& snapshot);

// Sends the state to "main", raises the overlay revision (saturating), then sends the overlay snapshot. Sending
// failures are ignored.
void publish_session_state(AppContext& ctx, const platform::AppHandle& app);
// Sends "overlay://snapshot" to "overlay"; changes no counter.
void publish_overlay_snapshot(AppContext& ctx, const platform::AppHandle& app);
// "history://changed" with null to "main".
void emit_history_changed(const platform::AppHandle& app);
// "filter://sample" with true or false to "main" and the native listeners of that target.
std::expected<void, std::string> emit_filter_sample(const platform::AppHandle& app, bool active);

// Main thread. Only while `generation` is the current session generation: raises epoch and revision (saturating),
// clears visible, hides the "overlay" window (a missing one is ignored), clears the timeline's start mark and
// publishes the snapshot.
void hide_overlay_window(const platform::AppHandle& app, std::uint64_t generation);
// Any thread: queues hide_overlay_window on the main thread; a queue that refuses is logged at WARN.
void request_overlay_hide(const platform::AppHandle& app, std::uint64_t generation);

// "Murmia.InsertTarget.{pid}".
std::u16string insert_target_property_name();
// Removes the window's insertion-target property only while it still holds this marker + 1; a marker of all ones
// never touches the window.
void clear_insert_target_mark(platform::Hwnd window, std::uint64_t marker);

}  // namespace murmia::session
