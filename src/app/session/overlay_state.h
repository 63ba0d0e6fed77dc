// A part of the shared context (app_context.h): the overlay and the native HUD.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// The overlay: the counters behind its snapshot, its window's timing marks and the native HUD.
class OverlayState {
 public:
  // A copy of the counters.
  OverlayCounters overlay() { return overlay_.get(); }
  // The same, never waiting: none while anyone holds the counters.
  std::optional<OverlayCounters> try_overlay() {
    auto counters = overlay_.try_lock();
    if (!counters) return std::nullopt;
    return **counters;
  }
  // A new dictation shows the overlay: its generation, a new epoch and revision, visible, no limit reached.
  void show_overlay(std::uint64_t generation) {
    auto counters = overlay_.lock();
    counters->generation = generation;
    counters->epoch = saturating_increment(counters->epoch);
    counters->revision = saturating_increment(counters->revision);
    counters->visible = true;
    counters->limit_reached = false;
  }
  // The overlay is hidden: a new epoch and revision, not visible.
  void hide_overlay() {
    auto counters = overlay_.lock();
    counters->epoch = saturating_increment(counters->epoch);
    counters->revision = saturating_increment(counters->revision);
    counters->visible = false;
  }
  // Raised after every published session change.
  void raise_overlay_revision() {
    auto counters = overlay_.lock();
    counters->revision = saturating_increment(counters->revision);
  }
  // Whether the capture's length limit stopped the dictation; a change raises the revision.
  void set_limit_reached(bool reached) {
    auto counters = overlay_.lock();
    if (counters->limit_reached == reached) return;
    counters->limit_reached = reached;
    counters->revision = saturating_increment(counters->revision);
  }
  // Replaces the counters outright, or changes them in one hold (a test's set-up).
  void set_overlay(OverlayCounters counters) { *overlay_.lock() = counters; }
  template <class Change>
  void change_overlay(Change&& change) {
    std::forward<Change>(change)(*overlay_.lock());
  }
  RankedMutex& overlay_mutex() { return overlay_.mutex(); }

  // A copy of the timing marks.
  OverlayTimeline overlay_timeline_marks() { return overlay_timeline_marks_.get(); }
  // A dictation starts at `start`: the later marks are forgotten.
  void start_overlay_timeline(platform::Instant start) { *overlay_timeline_marks_.lock() = OverlayTimeline{start}; }
  // The hidden overlay has no running timeline.
  void clear_overlay_timeline_start() { overlay_timeline_marks_.lock()->start.reset(); }
  // Each later mark keeps its first time.
  void mark_window_created(platform::Instant at) { mark_once(&OverlayTimeline::window_created, at); }
  void mark_page_mounted(platform::Instant at) { mark_once(&OverlayTimeline::page_mounted, at); }
  void mark_first_frame(platform::Instant at) { mark_once(&OverlayTimeline::first_frame, at); }

  // The native HUD, while it runs as the overlay. `stop(hud)` ends a HUD the slot gives up, still in the slot's
  // hold, so no reader finds a HUD that is being stopped.
  std::shared_ptr<NativeHudHandle> native_hud() { return native_hud_.get(); }
  template <class Stop>
  void replace_native_hud(std::shared_ptr<NativeHudHandle> hud, Stop&& stop) {
    auto slot = native_hud_.lock();
    if (auto old = std::exchange(*slot, std::move(hud))) std::forward<Stop>(stop)(*old);
  }
  // Keeps the HUD while `alive(hud)` holds; otherwise gives it up (stopped) and answers false.
  template <class Alive, class Stop>
  bool keep_native_hud_if(Alive&& alive, Stop&& stop) {
    auto slot = native_hud_.lock();
    if (*slot && std::forward<Alive>(alive)(**slot)) return true;
    if (auto old = std::exchange(*slot, nullptr)) std::forward<Stop>(stop)(*old);
    return false;
  }
  // Answers `read(hud)` (hud null when none runs) in one hold of the slot.
  template <class Read>
  decltype(auto) read_native_hud(Read&& read) {
    auto slot = native_hud_.lock();
    return std::forward<Read>(read)(std::as_const(*slot));
  }
  // Puts `hud` in the slot outright, dropping any other without stopping it (a test's set-up).
  void set_native_hud(std::shared_ptr<NativeHudHandle> hud) { *native_hud_.lock() = std::move(hud); }

 private:
  static std::uint64_t saturating_increment(std::uint64_t value) {
    return value == ~std::uint64_t{0} ? value : value + 1;
  }
  void mark_once(std::optional<platform::Instant> OverlayTimeline::*mark, platform::Instant at) {
    auto marks = overlay_timeline_marks_.lock();
    if (!((*marks).*mark)) (*marks).*mark = at;
  }

  Guarded<OverlayCounters> overlay_{rank::overlay, "overlay"};
  Guarded<OverlayTimeline> overlay_timeline_marks_{rank::leaf, "overlay_timeline_marks"};
  Guarded<std::shared_ptr<NativeHudHandle>> native_hud_{rank::leaf, "native_hud"};
};

}  // namespace murmia::session
