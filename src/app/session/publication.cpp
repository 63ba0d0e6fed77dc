/*
 * Turns the session state and the overlay counters into messages for the windows, and hides the
 * overlay. A state change goes to the main window first, then raises the revision, then reaches
 * the overlay as a snapshot. Hiding changes the counters before the window and sends its snapshot
 * last. The insertion mark helpers stand apart and work on a window property named after this
 * process.
 */
#include "app/session/publication.h"

#include <limits>

#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "platform/log.h"
#include "platform/os.h"

namespace murmia::session {
OverlaySnapshot read_overlay_snapshot(AppContext& ctx) {
  OverlaySnapshot snap;
  {
    // The counters are read while the state is still held: a publisher changes the state before it raises the
    // revision, so a state read apart from the counters could ride on a newer revision and the page would keep
    // the stale picture, ignoring the newer one that follows under the same revision.
    auto state = ctx.session().lock();
    snap.state = *state;
    const OverlayCounters o = ctx.overlay().overlay();
    snap.revision = o.revision;
    snap.generation = o.generation;
    snap.epoch = o.epoch;
    snap.visible = o.visible;
    snap.limit_reached = o.limit_reached;
  }
  // Overrides the flag in this copy only; the stored counter stays set until hide_overlay clears
  // it. A Failed session keeps the stored flag.
  if (std::holds_alternative<state::Idle>(snap.state) || std::holds_alternative<state::Completed>(snap.state)) {
    snap.visible = false;
  }
  return snap;
}

std::string overlay_snapshot_json(const OverlaySnapshot& s) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member_u64("revision", s.revision);
  w.member_u64("generation", s.generation);
  w.member_u64("epoch", s.epoch);
  w.member("visible", s.visible);
  w.key("state");
  serialize_session_state(s.state, w);
  w.member("limitReached", s.limit_reached);
  w.end_object();
  return out;
}

void publish_session_state(AppContext& ctx, const platform::AppHandle& app) {
  // The main window gets this copy, while the snapshot below reads the state anew and may already
  // carry a later change.
  const SessionState copy = read_session_state(ctx);
  (void)app.emit_to("main", "session://state", session_state_json(copy));
  ctx.overlay().raise_overlay_revision();
  publish_overlay_snapshot(ctx, app);
}

void publish_overlay_snapshot(AppContext& ctx, const platform::AppHandle& app) {
  (void)app.emit_to("overlay", "overlay://snapshot", overlay_snapshot_json(read_overlay_snapshot(ctx)));
}

void emit_history_changed(const platform::AppHandle& app) { (void)app.emit_to("main", "history://changed", "null"); }

std::expected<void, std::string> emit_filter_sample(const platform::AppHandle& app, bool active) {
  return app.emit_to("main", "filter://sample", active ? "true" : "false");
}

void hide_overlay_window(const platform::AppHandle& app, std::uint64_t generation) {
  auto ctx = app.state<AppContext>();
  // The hide may have waited in the queue: if the session generation went from 4 to 5 meanwhile, a
  // hide for 4 does nothing.
  if (generation != ctx->dictation().session_generation()) return;
  ctx->overlay().hide_overlay();
  if (auto window = app.window("overlay")) platform::show_window(*window, platform::ShowCommand::hide);
  ctx->overlay().clear_overlay_timeline_start();
  publish_overlay_snapshot(*ctx, app);
}

void request_overlay_hide(const platform::AppHandle& app, std::uint64_t generation) {
  auto queued = app.main_loop().post([app, generation] { hide_overlay_window(app, generation); });
  if (!queued) log::warn(log_target, "could not dispatch overlay hide", {{"error", queued.error()}});
}

std::u16string insert_target_property_name() {
  const std::string text = "Murmia.InsertTarget." + std::to_string(platform::process_id());
  // Widening char by char is enough because the text is ASCII: a fixed prefix and decimal digits.
  return std::u16string(text.begin(), text.end());
}

void clear_insert_target_mark(platform::Hwnd window, std::uint64_t marker) {
  // All ones plus 1 would wrap to 0. The offset also keeps marker 0 apart from a zero value, as it
  // is stored as 1.
  if (marker == std::numeric_limits<std::uint64_t>::max()) return;
  const std::u16string name = insert_target_property_name();
  if (platform::get_prop(window, name) != static_cast<std::uintptr_t>(marker + 1)) return;
  platform::remove_prop(window, name);
}

}  // namespace murmia::session
