// What the windows hear: the state before the overlay snapshot, the revision per publication, the overlay hide
// for the current generation only, and native listeners. The insertion-target mark is in
// insert_target_mark_test.cpp.
#include <atomic>
#include <future>
#include <thread>
#include <limits>

#include <gtest/gtest.h>

#include "app/session/publication.h"
#include "platform/os.h"
#include "platform/desktop.h"
#include "platform/testing/hang_guard.h"
#include "publication_fixture.h"

namespace murmia::session {
namespace {

using namespace std::chrono_literals;
using testing::Publication;
using Entry = platform::probes::EventLog::Entry;

// Applying an event only changes the state; the windows hear of it from publish_session_state.
// Each publication sends the state to main and then a snapshot to the overlay.
TEST_F(Publication, StateGoesBeforeSnapshotAndEachPublicationRaisesTheRevisionOnce) {
  ASSERT_TRUE(apply_session_event(*ctx, event::StartRequested{}).has_value());
  publish_session_state(*ctx, app);
  ASSERT_TRUE(apply_session_event(*ctx, event::CaptureReady{}).has_value());
  publish_session_state(*ctx, app);
  // The whole log is compared, so an extra event or a swapped pair fails too. The revision goes
  // from 1 to 2, one step for each pair and not for each event.
  EXPECT_EQ(
      events->entries(),
      (std::vector<Entry>{
          {"main", "session://state", R"({"kind":"startingRecording"})"},
          {"overlay", "overlay://snapshot",
           R"({"revision":1,"generation":0,"epoch":0,"visible":false,"state":{"kind":"startingRecording"},"limitReached":false})"},
          {"main", "session://state", R"({"kind":"recording"})"},
          {"overlay", "overlay://snapshot",
           R"({"revision":2,"generation":0,"epoch":0,"visible":false,"state":{"kind":"recording"},"limitReached":false})"},
      }));

  // Starts one below the maximum: the first publication reaches it and the second must stay there.
  // Wrapping to 0 would make later snapshots look older than those already sent.
  ctx->overlay().change_overlay(
      [&](OverlayCounters& o) { o.revision = std::numeric_limits<std::uint64_t>::max() - 1; });
  publish_session_state(*ctx, app);
  publish_session_state(*ctx, app);
  EXPECT_EQ(ctx->overlay().overlay().revision, std::numeric_limits<std::uint64_t>::max());
}

// The counter's visible flag is true throughout, so the differing results come from the session
// state that the snapshot combines with it.
TEST_F(Publication, SnapshotShowsVisibleOnlyOutsideIdleAndCompleted) {
  ctx->overlay().change_overlay([&](OverlayCounters& o) { o.visible = true; });
  EXPECT_FALSE(read_overlay_snapshot(*ctx).visible);  // idle
  ASSERT_TRUE(apply_session_event(*ctx, event::StartRequested{}).has_value());
  ASSERT_TRUE(apply_session_event(*ctx, event::Failed{AppError(ErrorKind::RequestTimeout)}).has_value());
  EXPECT_TRUE(read_overlay_snapshot(*ctx).visible);  // failed stays visible until hidden
}

// A publisher changes the state and then raises the revision. A snapshot read meanwhile must never pair a
// revision with a state older than the one that revision was raised for: the page would keep that stale picture
// and ignore the newer one carrying the same revision.
TEST_F(Publication, SnapshotNeverPairsARevisionWithAnOlderState) {
  constexpr int rounds = 100000;
  // Revisions are counted from here, so revision base + n belongs to attempt n and the two numbers
  // can be compared directly.
  const std::uint64_t base = ctx->overlay().overlay().revision;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    // The state is written before the revision. At attempt 7 a reader may see state 7 with
    // revision base + 6, which is harmless; state 6 with base + 7 is the pair that must not
    // appear.
    for (int attempt = 1; attempt <= rounds; ++attempt) {
      *ctx->session().lock() = state::Transcribing{static_cast<std::uint32_t>(attempt)};
      ctx->overlay().change_overlay([&](OverlayCounters& o) { o.revision = base + static_cast<std::uint64_t>(attempt); });
    }
    done = true;
  });
  int stale = 0;
  int reads = 0;
  // The second condition forces at least one read even if the publisher finishes before this loop
  // starts.
  while (!done.load() || reads == 0) {
    const OverlaySnapshot snap = read_overlay_snapshot(*ctx);
    ++reads;
    const std::uint64_t raised_for = snap.revision - base;
    const auto* t = std::get_if<state::Transcribing>(&snap.state);
    // Until the first write the state is not Transcribing and counts as attempt 0, which is not
    // stale while the revision is still base.
    const std::uint64_t attempt = t ? t->attempt : 0;
    if (attempt < raised_for) ++stale;
  }
  // The thread uses locals of this test by reference, so it has to end before they go out of
  // scope.
  publisher.join();
  EXPECT_EQ(stale, 0) << "of " << reads << " reads";
}

TEST_F(Publication, HideRunsOnTheMainThreadForTheCurrentGenerationOnly) {
  const auto overlay = platform::create_window("Murmia Overlay", "overlay", true);
  app.set_window("overlay", overlay);
  ctx->dictation().set_session_generation(6);
  // Sets revision 10, generation 6, epoch 3 and a visible overlay. The generation matches the
  // dictation's, so a hide for 6 is current and one for 5 is outdated.
  ctx->overlay().set_overlay(OverlayCounters{10, 6, 3, true, false});
  // Started only so that the check for an empty start mark below can show that the hide cleared
  // it.
  ctx->overlay().start_overlay_timeline(platform::sys_clock().now());

  // A hide for an older dictation changes nothing, counters included.
  request_overlay_hide(app, 5);
  loop.drain();
  EXPECT_TRUE(platform::is_window_visible(overlay));
  auto o = ctx->overlay().overlay();
  EXPECT_EQ(o.epoch, 3u);
  EXPECT_EQ(o.revision, 10u);
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(events->entries().empty());

  // The matching hide raises epoch and revision by one each, to 4 and 11, and sends a single
  // snapshot.
  request_overlay_hide(app, 6);
  EXPECT_TRUE(platform::is_window_visible(overlay));  // only queued so far
  loop.drain();
  EXPECT_FALSE(platform::is_window_visible(overlay));
  o = ctx->overlay().overlay();
  EXPECT_EQ(o.epoch, 4u);
  EXPECT_EQ(o.revision, 11u);
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(ctx->overlay().overlay_timeline_marks().start.has_value());
  EXPECT_EQ(events->named("overlay://snapshot").size(), 1u);
  platform::destroy_window(overlay);
}

// No overlay window is registered here, yet the epoch must rise and the snapshot go out.
// hide_overlay_window works within the call, so no loop has to be drained.
TEST_F(Publication, HideWithoutAnOverlayWindowStillPublishes) {
  ctx->dictation().set_session_generation(2);
  hide_overlay_window(app, 2);
  EXPECT_EQ(ctx->overlay().overlay().epoch, 1u);
  EXPECT_EQ(events->named("overlay://snapshot").size(), 1u);
}

TEST_F(Publication, EventsReachNativeListenersOfTheirTarget) {
  // A promise can be set only once, so a second delivery to this listener would throw and not pass
  // unnoticed.
  std::promise<std::string> heard;
  app.listen("filter://sample", platform::EventTarget::window("main"),
             [&](const platform::EventPayload& e) { heard.set_value(e.payload_json); });
  app.listen("filter://sample", platform::EventTarget::window("overlay"),
             [&](const platform::EventPayload&) { ADD_FAILURE() << "delivered to another target"; });
  ASSERT_TRUE(emit_filter_sample(app, true).has_value());
  auto f = heard.get_future();
  // The wait is bounded, so an event that is not delivered fails the test and does not block it.
  ASSERT_EQ(f.wait_for(platform::probes::hang_guard), std::future_status::ready);
  EXPECT_EQ(f.get(), "true");

  emit_history_changed(app);
  EXPECT_EQ(events->named("history://changed"), (std::vector<Entry>{{"main", "history://changed", "null"}}));
  // A name with a space and an exclamation mark is refused with an error.
  EXPECT_FALSE(app.emit("bad name!", "null").has_value());
}

TEST_F(Publication, ManagedStateIsFoundByType) {
  EXPECT_EQ(app.state<AppContext>(), ctx);
  EXPECT_EQ(app.try_state<std::string>(), nullptr);
}

}  // namespace
}  // namespace murmia::session
