// The deliveries and inspections that script what only the simulated desktop can be made to do: a window handle
// given out again to another process, a window class that is no valid UTF-16, integrity levels that are higher or
// cannot be read, and a foreground rule that refuses the restore, with the input attachments it logs.
#include <gtest/gtest.h>

#include "delivery_fixture.h"
#include "platform/sim/clipboard_probe.h"
#include "platform/sim/desktop_probe.h"
#include "platform/sim/input_probe.h"

namespace murmia::delivery::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using platform::sim::Clipboard;
using platform::sim::Desktop;
using platform::sim::Keyboard;
using R = InsertionFailureReason;

TEST_F(DeliveryTest, AReusedHandleIsNotAliveAndLogsTheRejection) {
  captured = capture_insertion_target({}, 3);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->process_id, editor_pid);
  EXPECT_EQ(captured->thread_id, editor_tid);
  Desktop::destroy_window(editor);
  const auto reused = Desktop::create_window({"Other", "Edit", true, 5151, 888, 0, std::nullopt, editor});
  ASSERT_EQ(reused, editor);
  Keyboard::focus(reused);

  LogCapture log(LogCapture::Levels::every_level);
  const TargetSnapshot s = inspect_insertion_target({}, captured);
  EXPECT_FALSE(s.target_alive);
  EXPECT_EQ(decide_insertion_mode(s), InsertionMode::copy_only(R::TargetGone));
  EXPECT_TRUE(log.contains("insertion target identity rejected"));
  EXPECT_TRUE(
      log.contains("window_exists=true pid_matches=false root_matches=true thread_matches=false "
                   "lifetime_marker_matches=false"));
}

TEST_F(DeliveryTest, TheClassIsReadOnlyInsideTheTargetWithLoneSurrogatesReplaced) {
  const auto field =
      Desktop::create_window({"", "", true, editor_pid, editor_tid, editor, std::u16string(u"Ed\xD800it")});
  Keyboard::focus(field);
  captured = capture_insertion_target({}, 2);
  auto s = inspect_insertion_target({}, captured);
  EXPECT_EQ(s.window_class, "Ed\xEF\xBF\xBDit");
  EXPECT_EQ(s.focus_root, editor);
  const auto other = Desktop::create_window({"Other", "Edit", true, 99, 98});
  Desktop::set_focus(other);
  s = inspect_insertion_target({}, captured);
  EXPECT_FALSE(s.window_class);
  Desktop::set_integrity(editor_pid, std::nullopt);
  s = inspect_insertion_target({}, captured);
  EXPECT_FALSE(s.integrity_blocked) << "an unreadable level is no comparison";
}

TEST_F(DeliveryTest, TheMainWindowInFrontIsRestoredThenTyped) {
  const auto main = Desktop::create_window({"Murmia", "main", true});
  captured = capture_insertion_target({}, ctx->dictation().session_generation());
  Desktop::set_foreground(main);
  LogCapture log(LogCapture::Levels::every_level);
  EXPECT_EQ(deliver_captured("hi", {std::nullopt, main}, ctx->dictation().session_generation()), InsertionOutcome::inserted());
  EXPECT_EQ(typed(), "hi");
  EXPECT_TRUE(log.contains("insertion focus restore result restored=true"));
  EXPECT_TRUE(log.contains("stage=after_restore policy=SendUnicode"));
  EXPECT_FALSE(Desktop::attach_log().empty());

  Desktop::set_foreground_rule(Desktop::ForegroundRule::never);
  Desktop::set_foreground(main);
  captured = capture_insertion_target({main}, ctx->dictation().session_generation());  // the main window: no target
  EXPECT_FALSE(captured);
  Desktop::set_foreground(editor);
  captured = capture_insertion_target({}, ctx->dictation().session_generation());
  Desktop::set_foreground(main);
  EXPECT_EQ(deliver_captured("hi", {std::nullopt, main}, ctx->dictation().session_generation()),
            InsertionOutcome::copied(R::RestoreFailed));
  EXPECT_TRUE(log.contains("stage=restore_failed policy=RestoreThenSend"));
  EXPECT_EQ(clipboard(), "hi");
}

TEST_F(DeliveryTest, OutcomesThatNeverType) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    InsertionOutcome outcome;
    std::string event;
    std::string toast;
  };
  const std::vector<Case> cases = {
      {"high integrity", [] { Desktop::set_integrity(editor_pid, platform::sim::integrity_high); },
       InsertionOutcome::copied(R::IntegrityBlocked), "\"copied\"",
       "Insertion into the original window requires higher privileges. Text copied. Paste it manually."},
      // The level cannot be read, so the program tries to type; Windows drops input for the elevated window.
      {"high integrity that cannot be read",
       [] { Desktop::set_integrity(editor_pid, platform::sim::integrity_high, false); },
       InsertionOutcome::copied(R::SendBlocked), "\"copied\"",
       "Windows blocked keyboard delivery. Text copied. Paste it manually."},
      {"SendInput accepts nothing", [] { Keyboard::set_acceptance([](std::size_t, std::uint32_t) { return 0u; }); },
       InsertionOutcome::copied(R::SendBlocked), "\"copied\"",
       "Windows blocked keyboard delivery. Text copied. Paste it manually."},
      {"minimized",
       [this] {
         Desktop::set_state(editor, {true, true});
       },
       InsertionOutcome::copied(R::Minimized), "\"copied\"",
       "The original window is minimized. Text copied. Paste it manually."},
  };
  for (const auto& c : cases) {
    Desktop::set_integrity(editor_pid, platform::sim::integrity_medium);
    Keyboard::reset();
    Keyboard::focus(editor);
    Clipboard::reset();
    Notifications::reset();
    events->clear();
    // The shortcut is still held: a delivery that never types does not wait for it either.
    const auto start = clock->now();
    Keyboard::hold(platform::vk_lshift, start, start + 10'000ms);
    captured = capture_insertion_target({}, ctx->dictation().session_generation());
    c.arrange();
    EXPECT_EQ(deliver_captured("text", {}, ctx->dictation().session_generation()), c.outcome) << c.name;
    EXPECT_EQ(typed(), "") << c.name;
    EXPECT_EQ(clipboard(), "text") << c.name;
    EXPECT_EQ(insert_events(), (std::vector<std::string>{c.event})) << c.name;
    EXPECT_EQ(toast_body(), c.toast) << c.name;
    if (c.outcome.reason != R::SendBlocked) {
      EXPECT_TRUE(Keyboard::calls().empty()) << c.name;
      EXPECT_EQ(clock->now(), start) << c.name << ": no wait";
    }
  }
}

}  // namespace
}  // namespace murmia::delivery::testing
