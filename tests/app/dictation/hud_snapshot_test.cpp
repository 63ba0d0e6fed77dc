// The native HUD's snapshot: busy locks and a gone context give none, the language and visibility rules, and the
// level history of the held dictation capture.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/capture_controller.h"
#include "app/dictation/hud_snapshot.h"
#include "app/session/session_fixture.h"
#include "core/app_error.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using session::testing::SessionTest;

// Tests share the fixture's ctx: each one writes the session, overlay, settings, target or capture
// state it needs, then takes one snapshot through read() and checks what was copied.
class HudSnapshotTest : public SessionTest {
 protected:
  // A held dictation capture whose meter has a recognisable history.
  std::shared_ptr<capture::CaptureHandle> hold_capture() {
    auto handle = std::make_shared<capture::CaptureHandle>();
    handle->levels = std::make_shared<audio::CaptureLevels>();
    auto data = handle->levels->data.lock();
    // Entry i holds i / 100, so a reader can tell which entry it got: levels[10] must come back as
    // 0.10.
    for (std::size_t i = 0; i < data->levels.size(); ++i) data->levels[i] = static_cast<float>(i) / 100.0f;
    // Released before the handle is put in the capture slot, so the meter lock is never held
    // across put(), and a later read finds the meter free. With it still locked, the snapshot
    // would carry no levels.
    data.unlock();
    ctx->dictation().dictation_capture().put(handle);
    return handle;
  }
  // The counters are 7, 3 and 11, all different, so a snapshot that mixed up revision, generation
  // and epoch would fail. Only the visible flag varies between calls.
  void show_overlay(bool visible = true) {
    ctx->overlay().change_overlay([&](session::OverlayCounters& overlay) {
      overlay.visible = visible;
      overlay.revision = 7;
      overlay.generation = 3;
      overlay.epoch = 11;
      overlay.limit_reached = true;
    });
  }
  // ctx stays owned by the fixture during the call, so an empty result here comes from a busy lock
  // and not from an expired context.
  std::optional<HudSnapshot> read() { return read_hud_snapshot(std::weak_ptr<session::AppContext>(ctx)); }
};

TEST_F(HudSnapshotTest, CopiesTheCountersSettingsTargetAndLevels) {
  show_overlay();
  *ctx->session().lock() = session::state::Recording{};
  {
    // The block ends this lock before read() runs; a settings lock still held on this thread would
    // make the snapshot come back empty.
    auto settings = ctx->settings().lock();
    settings->ui_language = "ru";
    settings->theme = "light";
    settings->accent_color = {"rose", 600};
  }
  ctx->dictation().set_insertion_target(session::InsertionTarget{0x1234, 5});
  auto handle = hold_capture();

  const auto snapshot = read();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(std::holds_alternative<session::state::Recording>(snapshot->state));
  EXPECT_EQ(snapshot->revision, 7u);
  EXPECT_EQ(snapshot->generation, 3u);
  EXPECT_EQ(snapshot->epoch, 11u);
  EXPECT_EQ(snapshot->cancel_generation, 3u);
  EXPECT_EQ(snapshot->cancel_epoch, 11u);
  EXPECT_TRUE(snapshot->visible);
  EXPECT_TRUE(snapshot->limit_reached);
  EXPECT_EQ(snapshot->language, "ru");
  EXPECT_EQ(snapshot->theme, "light");
  EXPECT_EQ(snapshot->accent_family, "rose");
  EXPECT_EQ(snapshot->accent_shade, 600);
  EXPECT_EQ(snapshot->target_window, 0x1234u);
  // Fatal on a wrong size, because the next line indexes entry 10 and would run past the end of an
  // empty history.
  ASSERT_EQ(snapshot->levels.size(), audio::capture_level_entries);
  EXPECT_FLOAT_EQ(snapshot->levels[10], 0.10f);

  // Without a target, a capture or the overlay flag those parts stay empty.
  ctx->dictation().set_insertion_target(std::nullopt);
  // The session is still Recording and the capture has not been taken out of its slot, so clearing
  // the flag is what turns visible off and empties the levels.
  show_overlay(false);
  const auto hidden = read();
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->target_window, 0u);
  EXPECT_FALSE(hidden->visible);
  EXPECT_TRUE(hidden->levels.empty());
}

// Visible needs both the overlay flag and a state that shows: Recording, Transcribing and Failed
// do, Completed and Idle do not. The levels follow the flag and the held capture whatever the
// state, so CompletedKeepsLevels expects visible false with levels present.
TEST_F(HudSnapshotTest, VisibilityAndLanguageRules) {
  struct Case {
    const char* name;
    session::SessionState state;
    bool overlay_flag;
    std::string ui_language;
    bool visible;
    std::string language;
    bool levels;
  };
  // Asked of the system at run time, so the "auto" and "de" rows hold on a machine of whatever
  // language.
  const std::string system(detect_ui_language());
  const Case cases[] = {
      {"RecordingRu", session::state::Recording{}, true, "ru", true, "ru", true},
      {"RecordingEn", session::state::Recording{}, true, "en", true, "en", true},
      {"AutoFollowsTheSystem", session::state::Transcribing{}, true, "auto", true, system, true},
      {"UnknownFollowsTheSystem", session::state::Transcribing{}, true, "de", true, system, true},
      {"CompletedKeepsLevels", session::state::Completed{}, true, "ru", false, "ru", true},
      {"FailedIsVisible", session::state::Failed{"Ошибка", "AudioCaptureFailed"}, true, "en", true, "en", true},
      {"IdleIsHidden", session::state::Idle{}, true, "en", false, "en", true},
      {"FlagOffNoLevels", session::state::Recording{}, false, "en", false, "en", false},
  };
  auto handle = hold_capture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ctx->session().lock() = c.state;
    show_overlay(c.overlay_flag);
    // The temporary lock ends with this statement, so the settings are free again when read()
    // needs them.
    ctx->settings().lock()->ui_language = c.ui_language;
    const auto snapshot = read();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->state, c.state);
    EXPECT_EQ(snapshot->visible, c.visible);
    EXPECT_EQ(snapshot->language, c.language);
    EXPECT_EQ(snapshot->levels.empty(), !c.levels);
  }
}

TEST_F(HudSnapshotTest, ABusyLockGivesNoSnapshot) {
  show_overlay();
  *ctx->session().lock() = session::state::Recording{};
  auto handle = hold_capture();
  struct Case {
    const char* name;
    // A reference to the context's own mutex, so locking it in the test blocks the very lock the
    // snapshot tries.
    platform::RankedMutex& mutex;
  };
  const Case cases[] = {
      {"ExitFlags", ctx->exit().exit_flags_lock()},
      {"Session", ctx->session().mutex()},
      {"Overlay", ctx->overlay().overlay_mutex()},
      {"Settings", ctx->settings().mutex()},
      {"InsertionTarget", ctx->dictation().insertion_target_mutex()},
      {"DictationCapture", ctx->dictation().dictation_capture().mutex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by another thread, and by this one: the lock answers no to its own holder as well.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
      std::lock_guard lock(c.mutex);
      held.set_value();
      release.get_future().wait();
    });
    // Without this wait the read could run before the holder thread has the mutex and wrongly
    // succeed.
    held.get_future().wait();
    // Non-fatal on purpose of order: a fatal assertion would return with the thread still
    // joinable, and destroying it then terminates the program.
    EXPECT_FALSE(read().has_value());
    // Must come before join(), since the holder waits on this promise and would otherwise never
    // finish.
    release.set_value();
    holder.join();
    {
      std::lock_guard lock(c.mutex);
      EXPECT_FALSE(read().has_value());
    }
    // Also shows that the two refused reads left none of the locks they had already taken behind;
    // a leaked one would make this read fail.
    EXPECT_TRUE(read().has_value());
  }
  // A busy meter only empties the level history.
  {
    auto meter = handle->levels->data.lock();
    const auto snapshot = read();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(snapshot->levels.empty());
    // The copy itself answers with nothing when the meter is busy; the snapshot above turns that
    // case into an empty history instead of failing as a whole.
    EXPECT_FALSE(dictation::copy_capture_levels(*handle).has_value());
  }
  const auto levels = dictation::copy_capture_levels(*handle);
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(levels->levels.size(), audio::capture_level_entries);
}

TEST_F(HudSnapshotTest, NoneWhileACancelHoldsTheExitFlagsLock) {
  show_overlay();
  *ctx->session().lock() = session::state::Recording{};
  // A cancel takes exit_flags_lock before anything else; a snapshot asked for meanwhile is refused, not awaited.
  std::promise<void> held;
  std::promise<void> release;
  std::thread cancel([&] {
    std::lock_guard flags(ctx->exit().exit_flags_lock());
    std::lock_guard operation(ctx->operation_lock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(read().has_value());
  release.set_value();
  cancel.join();
  // Both guards are gone once the thread is joined, so the refusal lasted only as long as the
  // locks did.
  EXPECT_TRUE(read().has_value());
}

TEST_F(HudSnapshotTest, NoneOnceTheContextIsGone) {
  // A context of its own, so the provider's weak reference is the only one left once it is released.
  auto store = history::open_history_database(dir.path() / "released.sqlite");
  ASSERT_TRUE(store.has_value());
  auto released = std::make_shared<session::AppContext>(
      session::AppContextInit{dir.path(), session::testing::test_settings(), false, std::move(*store), 0});
  // The provider gets a weak reference built from a temporary, which leaves released as the
  // context's sole owner in this test.
  dictation::HudSnapshotProvider provider{std::weak_ptr<session::AppContext>(released)};
  // This successful call must not keep a strong reference, or the reset below would not destroy
  // the context and the next call would still give a snapshot.
  EXPECT_TRUE(provider().has_value());
  // Taken before the reset, so it is a reference that has expired and not one that never pointed
  // at a context.
  std::weak_ptr<session::AppContext> weak = released;
  released.reset();
  EXPECT_FALSE(provider().has_value());
  EXPECT_FALSE(dictation::read_hud_snapshot(weak).has_value());
}

}  // namespace
}  // namespace murmia::dictation
