// The global shortcut and the Escape hook on a main loop of their own thread, as the program runs them: the
// service's window, the registration record, the drain of stale presses, the hand-over of presses and Escape to
// the main thread, and what the foreground window still receives.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/delivery/stepped_clock.h"
#include "app/session/session_fixture.h"
#include "platform/registry.h"
#include "platform/test_desk.h"
#include "platform/testing/hang_guard.h"
#include "platform/testing/shortcut_probe.h"
#include "platform/testing/thread_probe.h"
#include "platform/testing/window_probe.h"
#include "shell/shortcut/shortcut.h"
#include "support/log_capture.h"

namespace murmia::session::testing {
namespace {

using namespace std::chrono_literals;
using platform::probes::Shortcuts;

const platform::Hotkey ctrl_shift_space{platform::modifier_ctrl | platform::modifier_shift, "Space"};

class ShortcutTest : public SessionTest {
 protected:
  ShortcutTest() {
    platform::test_desk::reset_desktop();
    Shortcuts::reset();
    shell::forget_escape_hook_application();
    platform::install_clock(clock);
    stepper = std::thread([this] {
      while (clock->step()) {
      }
    });
    shell::set_toggle_dictation([this](const platform::AppHandle&) -> Result<void> {
      ++toggles;
      return {};
    });
    main = std::thread([this] { loop.run(); });
    editor = platform::test_desk::create_foreign_window("Notes", "Edit", 4242, 777);
    platform::probes::Windows::set_foreground(editor);
    service = on_main([this] { return platform::start_global_shortcut_service(loop); });
  }
  ~ShortcutTest() override {
    on_main([] { return shell::remove_escape_hook().has_value(); });
    loop.quit(0);
    main.join();
    shell::set_toggle_dictation(nullptr);
    shell::forget_escape_hook_application();
    Shortcuts::reset();
    platform::test_desk::reset_desktop();
    clock->close();
    stepper.join();
    platform::install_clock(nullptr);
  }

  template <class F>
  std::invoke_result_t<F&> on_main(F f) {
    using R = std::invoke_result_t<F&>;
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    (void)loop.post([f = std::move(f), done]() mutable { done->set_value(f()); });
    return answer.get();
  }
  Result<void> sync() {
    return on_main([this] { return shell::await_shortcut_registration(app); });
  }
  Result<void> capture(bool on) {
    return on_main([this, on] { return shell::set_hotkey_capture(app, on); });
  }
  // Lets every hand-over run to its end. The clock stands still until then, so however the machine schedules
  // the threads, no hand-over's task reaches the loop before the loop has handled everything the keys queued (a
  // hand-over thread starts for each accepted request); then the clock moves for their short wait, they post
  // their tasks and end, and the loop runs the tasks. Twice, for whatever those tasks hand over in turn.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      on_main([] { return 0; });
      clock->set_stepping(true);
      const bool ended = platform::probes::wait_for_spawned_threads(platform::probes::hang_guard);
      clock->set_stepping(false);
      ASSERT_TRUE(ended) << "a hand-over thread never ended";
      on_main([] { return 0; });
    }
  }
  void set_state(SessionState state) { *ctx->session().lock() = std::move(state); }
  std::string error_of(const Result<void>& r) { return r ? "ok" : error_kind_message(r.error()); }
  std::vector<std::string> editor_keys() {
    std::vector<std::string> out;
    for (const auto& d : Shortcuts::delivered()) {
      if (d.window == editor && d.vk == platform::vk_escape) out.push_back(d.up ? "up" : "down");
    }
    return out;
  }

  std::shared_ptr<delivery::testing::SteppedClock> clock = std::make_shared<delivery::testing::SteppedClock>();
  std::thread stepper;
  std::thread main;
  platform::Hwnd editor = 0;
  platform::Hwnd service = 0;
  std::atomic<int> toggles{0};
};

TEST_F(ShortcutTest, AMalformedHotkeyIsRefusedAndTheOldShortcutStays) {
  ASSERT_TRUE(sync());
  ctx->settings().lock()->hotkey = "Ctrl+";
  EXPECT_EQ(error_of(sync()), "Hotkey registration failed: Found empty token while parsing hotkey: Ctrl+");
  EXPECT_EQ(Shortcuts::registered(), ctrl_shift_space);
  on_main([] {
    Shortcuts::press(ctrl_shift_space);
    return 0;
  });
  settle();
  EXPECT_EQ(toggles.load(), 1);
}

TEST_F(ShortcutTest, ASyncWithNothingChangedTouchesNothing) {
  ASSERT_TRUE(sync());
  const auto changes = Shortcuts::registration_changes();
  EXPECT_EQ(Shortcuts::hooks_installed(), 1u);
  ASSERT_TRUE(sync());
  EXPECT_EQ(Shortcuts::registration_changes(), changes);
  EXPECT_EQ(Shortcuts::hooks_installed(), 1u);
  // A letter-case change is a change: the texts are compared byte for byte.
  ctx->settings().lock()->hotkey = "ctrl+shift+space";
  ASSERT_TRUE(sync());
  EXPECT_GT(Shortcuts::registration_changes(), changes);
}

TEST_F(ShortcutTest, CaptureTwiceRaisesTheGenerationOnceAndUnregisters) {
  ASSERT_TRUE(sync());
  ASSERT_TRUE(capture(true));
  ASSERT_TRUE(capture(true));
  EXPECT_EQ(ctx->shortcut().shortcut_generation(), 1u);
  EXPECT_EQ(Shortcuts::registered(), std::nullopt);
  EXPECT_EQ(Shortcuts::hooks_installed(), 0u);
  ASSERT_TRUE(capture(false));
  EXPECT_EQ(ctx->shortcut().shortcut_generation(), 1u);
  EXPECT_EQ(Shortcuts::registered(), ctrl_shift_space);
  EXPECT_EQ(Shortcuts::hooks_installed(), 1u);
}

TEST_F(ShortcutTest, TooManyQueuedPressesFailAndTheNextSyncSucceeds) {
  ASSERT_TRUE(sync());
  const Result<void> failed = on_main([this] {
    // Queued inside the same main-thread task, so the loop has handled none of them before the drain.
    Shortcuts::queue_presses(300);
    ctx->settings().lock()->hotkey = "Ctrl+Alt+K";
    return shell::await_shortcut_registration(app);
  });
  EXPECT_EQ(error_of(failed),
            "Hotkey registration failed: Too many pending shortcut messages; registration wasn't resumed");
  EXPECT_EQ(Shortcuts::registered(), std::nullopt);
  EXPECT_TRUE(sync());
  EXPECT_EQ(Shortcuts::queued_presses(), 0u);
  EXPECT_EQ(Shortcuts::registered(), (platform::Hotkey{platform::modifier_ctrl | platform::modifier_alt, "K"}));
  settle();
  EXPECT_EQ(toggles.load(), 0);
}

TEST_F(ShortcutTest, ExactlyTheDrainLimitIsNoError) {
  ASSERT_TRUE(sync());
  const Result<void> drained = on_main([this] {
    Shortcuts::queue_presses(256);
    ctx->settings().lock()->hotkey = "Ctrl+Alt+K";
    return shell::await_shortcut_registration(app);
  });
  EXPECT_TRUE(drained);
}

TEST_F(ShortcutTest, AQuitMetInTheDrainIsPostedAgain) {
  ASSERT_TRUE(sync());
  // The quit is taken back inside the same task, before the loop could end on it.
  const auto [failed, quit] = on_main([this] {
    platform::post_quit_message(3);
    ctx->settings().lock()->hotkey = "Ctrl+Alt+K";
    Result<void> synced = shell::await_shortcut_registration(app);
    return std::pair{synced, Shortcuts::take_quit()};
  });
  EXPECT_EQ(error_of(failed), "Hotkey registration failed: Shortcut owner is exiting");
  EXPECT_EQ(quit, 3);
}

TEST_F(ShortcutTest, APressQueuedBeforeCaptureNeverToggles) {
  ASSERT_TRUE(sync());
  const Result<void> captured = on_main([this] {
    Shortcuts::press(ctrl_shift_space);
    return shell::set_hotkey_capture(app, true);
  });
  ASSERT_TRUE(captured);
  settle();
  ASSERT_TRUE(capture(false));
  settle();
  EXPECT_EQ(toggles.load(), 0);
}

TEST_F(ShortcutTest, ACombinationHeldElsewhereFailsWithoutAHook) {
  Shortcuts::hold_elsewhere(ctrl_shift_space);
  const Result<void> failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::HotkeyFailed);
  EXPECT_EQ(Shortcuts::registered(), std::nullopt);
  EXPECT_EQ(Shortcuts::hooks_installed(), 0u);
  // Escape is then never held back.
  set_state(state::Recording{});
  on_main([] {
    Shortcuts::key(platform::vk_escape, true);
    Shortcuts::key(platform::vk_escape, false);
    return 0;
  });
  EXPECT_EQ(editor_keys(), (std::vector<std::string>{"down", "up"}));
  // A usable combination later registers.
  ctx->settings().lock()->hotkey = "Ctrl+Alt+K";
  EXPECT_TRUE(sync());
  EXPECT_EQ(Shortcuts::hooks_installed(), 1u);
}

TEST_F(ShortcutTest, AfterTheExitBeganASyncKeepsTheShortcutAndRemovesTheHook) {
  ASSERT_TRUE(sync());
  ASSERT_EQ(Shortcuts::hooks_installed(), 1u);
  ctx->exit().set_exit_in_progress(true);
  ctx->settings().lock()->hotkey = "Ctrl+Alt+K";
  ASSERT_TRUE(sync());
  EXPECT_EQ(Shortcuts::registered(), (platform::Hotkey{platform::modifier_ctrl | platform::modifier_alt, "K"}));
  EXPECT_EQ(Shortcuts::hooks_installed(), 0u);
}

TEST_F(ShortcutTest, HookFailuresCarryTheWindowsText) {
  LogCapture logs;
  Shortcuts::fail(Shortcuts::Call::set_hook, 8);
  const Result<void> failed = sync();
  // The system's own text of ERROR_NOT_ENOUGH_MEMORY, as Windows words it.
  EXPECT_EQ(error_of(failed), "Hotkey registration failed: " + platform::system_message(8));
  EXPECT_FALSE(platform::system_message(8).starts_with("Unknown error"));
  EXPECT_TRUE(logs.contains("WH_KEYBOARD_LL install failed"));
  // The shortcut stays registered and the next sync installs the hook.
  EXPECT_EQ(Shortcuts::registered(), ctrl_shift_space);
  EXPECT_TRUE(sync());
  EXPECT_EQ(Shortcuts::hooks_installed(), 1u);
}

// One burst: everything happens inside one main-thread task, before any hand-over's task can run.
struct Burst {
  const char* name;
  std::function<void()> prepare;
  std::function<void()> keys;
  int toggles;
  bool cancelled;                   // the session counter moved on
  std::vector<std::string> editor;  // the Escape events the editor got
};

TEST_F(ShortcutTest, BurstsOnTheKeyboard) {
  auto escape = [] {
    Shortcuts::key(platform::vk_escape, true);
    Shortcuts::key(platform::vk_escape, false);
  };
  const std::vector<Burst> rows = {
      {"two presses toggle once",
       [] {},
       [] {
         Shortcuts::press(ctrl_shift_space);
         Shortcuts::press(ctrl_shift_space);
       },
       1,
       false,
       {}},
      {"press then Escape while recording cancels",
       [this] { set_state(state::Recording{}); },
       [escape] {
         Shortcuts::press(ctrl_shift_space);
         escape();
       },
       0,
       true,
       {"up"}},
      {"Escape then press while recording cancels",
       [this] { set_state(state::Recording{}); },
       [escape] {
         escape();
         Shortcuts::press(ctrl_shift_space);
       },
       0,
       true,
       {"up"}},
      {"Escape with nothing cancellable reaches the editor", [] {}, escape, 0, false, {"down", "up"}},
      {"Escape while idle does not drop a pending toggle",
       [] {},
       [escape] {
         Shortcuts::press(ctrl_shift_space);
         escape();
       },
       1,
       false,
       {"down", "up"}},
      {"Escape while a transcript is typed is held back",
       [this] { ctx->dictation().set_delivery_running(true); },
       escape,
       0,
       true,
       {"up"}},
      {"Escape while only a history retry transcribes is held back",
       [this] { ctx->recordings().claim_transcription(RecordingId("retry")); },
       escape,
       0,
       true,
       {"up"}},
      {"Alt+Escape counts as Escape",
       [this] { set_state(state::Recording{}); },
       [] {
         Shortcuts::key(platform::vk_lmenu, true);
         Shortcuts::key(platform::vk_escape, true);
         Shortcuts::key(platform::vk_escape, false);
         Shortcuts::key(platform::vk_lmenu, false);
       },
       0,
       true,
       {"up"}},
      {"a held, repeating shortcut toggles once", [] {}, [] { Shortcuts::press(ctrl_shift_space, 5); }, 1, false, {}},
  };
  for (const Burst& row : rows) {
    SCOPED_TRACE(row.name);
    set_state(state::Idle{});
    ctx->dictation().set_delivery_running(false);
    ctx->recordings().clear_running_transcriptions();
    ASSERT_TRUE(sync());
    row.prepare();
    toggles.store(0);
    on_main([] { return shell::remove_escape_hook().has_value(); });
    Shortcuts::reset();
    service = on_main([this] { return platform::start_global_shortcut_service(loop); });
    ctx->shortcut().forget_registered_shortcut();
    ASSERT_TRUE(sync());
    const std::uint64_t before = ctx->dictation().session_generation();
    on_main([&] {
      row.keys();
      return 0;
    });
    settle();
    EXPECT_EQ(toggles.load(), row.toggles);
    EXPECT_EQ(ctx->dictation().session_generation() != before, row.cancelled);
    EXPECT_EQ(editor_keys(), row.editor);
    EXPECT_EQ(ctx->shortcut().pending_shortcut_action(), std::nullopt);
  }
}

// Before the first-run notice is accepted a press starts nothing; the log says why, since nothing else does.
TEST_F(ShortcutTest, APressRefusedBeforeTheFirstRunNoticeSaysWhyInTheLog) {
  murmia::testing::LogCapture logs;
  shell::set_toggle_dictation(nullptr);  // the program's own toggle
  ctx->settings().lock()->first_run_complete = false;
  ASSERT_TRUE(sync());
  const std::uint64_t before = ctx->dictation().session_generation();
  on_main([] {
    Shortcuts::press(ctrl_shift_space);
    return 0;
  });
  settle();
  EXPECT_TRUE(
      logs.contains("INFO murmia_lib::app::shortcuts dictation shortcut press refused "
                    "reason=DisclosureRequired error="))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(ctx->dictation().session_generation(), before);
  EXPECT_TRUE(std::holds_alternative<state::Idle>(read_session_state(*ctx)));

  // Once accepted, a press that is taken logs no refusal.
  logs.clear();
  ctx->settings().lock()->first_run_complete = true;
  shell::set_toggle_dictation([this](const platform::AppHandle&) -> Result<void> {
    ++toggles;
    return {};
  });
  on_main([] {
    Shortcuts::press(ctrl_shift_space);
    return 0;
  });
  settle();
  EXPECT_EQ(toggles.load(), 1);
  EXPECT_FALSE(logs.contains("press refused"));
}

TEST_F(ShortcutTest, DuringCaptureEscapeIsNeverHeldBack) {
  ASSERT_TRUE(sync());
  set_state(state::Recording{});
  ASSERT_TRUE(capture(true));
  const std::uint64_t before = ctx->dictation().session_generation();
  on_main([] {
    Shortcuts::key(platform::vk_escape, true);
    Shortcuts::key(platform::vk_escape, false);
    Shortcuts::press(ctrl_shift_space);
    return 0;
  });
  settle();
  EXPECT_EQ(editor_keys(), (std::vector<std::string>{"down", "up"}));
  EXPECT_EQ(ctx->dictation().session_generation(), before);
  EXPECT_EQ(toggles.load(), 0);
}

TEST_F(ShortcutTest, AStaleHandlerOrPendingActionIsDropped) {
  ASSERT_TRUE(sync());
  // A request made for the generation before a capture, arriving after it ended.
  ASSERT_TRUE(capture(true));
  ASSERT_TRUE(capture(false));
  on_main([this] {
    shell::request_shortcut_action(app, ShortcutAction::toggle, 0);
    return 0;
  });
  settle();
  EXPECT_EQ(toggles.load(), 0);
  on_main([this] {
    shell::request_shortcut_action(app, ShortcutAction::toggle, 1);
    return 0;
  });
  settle();
  EXPECT_EQ(toggles.load(), 1);
}

}  // namespace
}  // namespace murmia::session::testing
