// The deliveries and inspections of a desktop that changes under them: a window handle given out again to another
// process, a window class that is no valid UTF-16, integrity levels that are higher or cannot be read, and a
// foreground that refuses the restore, with the input attachments the restore makes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery_fixture.h"
#include "platform/desktop.h"
#include "platform/testing/desktop_fault_probe.h"
#include "platform/testing/window_probe.h"

namespace murmia::delivery::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using platform::probes::DesktopCall;
using platform::probes::fail_desktop_call;
using R = InsertionFailureReason;

constexpr std::uint32_t error_access_denied = 5;

TEST_F(DeliveryTest, AReusedHandleIsNotAliveAndLogsTheRejection) {
  captured = capture_insertion_target({}, 3);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->process_id, editor_pid);
  EXPECT_EQ(captured->thread_id, editor_tid);
  const auto reused = test_desk::reuse_window_handle(editor, "Other", "Edit", 5151, 888);
  ASSERT_EQ(reused, editor);
  test_desk::set_focus(reused);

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
  const auto field = test_desk::create_foreign_control(editor, std::u16string(u"Ed\xD800it"));
  ASSERT_NE(field, 0u);
  test_desk::set_focus(field);
  captured = capture_insertion_target({}, 2);
  auto s = inspect_insertion_target({}, captured);
  EXPECT_EQ(s.window_class, "Ed\xEF\xBF\xBDit");
  EXPECT_EQ(s.focus_root, editor);
  test_desk::set_focus(test_desk::create_foreign_window("Other", "Edit", 99, 98));
  s = inspect_insertion_target({}, captured);
  EXPECT_FALSE(s.window_class);
  test_desk::set_focus(field);
  fail_desktop_call(DesktopCall::read_process_integrity, error_access_denied, -1);
  s = inspect_insertion_target({}, captured);
  EXPECT_TRUE(s.target_alive);
  EXPECT_FALSE(s.integrity_blocked) << "an unreadable level is no comparison";
}

TEST_F(DeliveryTest, TheMainWindowInFrontIsRestoredThenTyped) {
  const auto main = platform::create_window("Murmia", "main", true);
  ASSERT_NE(main, 0u);
  captured = capture_insertion_target({}, ctx->dictation().session_generation());
  platform::probes::Windows::set_foreground(main);
  LogCapture log(LogCapture::Levels::every_level);
  EXPECT_EQ(deliver_captured("hi", {std::nullopt, main}, ctx->dictation().session_generation()), InsertionOutcome::inserted());
  EXPECT_EQ(typed(), "hi");
  EXPECT_TRUE(log.contains("insertion focus restore result restored=true"));
  EXPECT_TRUE(log.contains("stage=after_restore policy=SendUnicode"));
  // The restore attached this thread to the editor's input and let it go again.
  const auto attachments = platform::probes::input_attachments();
  ASSERT_FALSE(attachments.empty());
  EXPECT_TRUE(attachments.front().attach);
  EXPECT_FALSE(attachments.back().attach);

  // The desktop refuses every foreground change the program asks for.
  fail_desktop_call(DesktopCall::set_foreground_window, error_access_denied, -1);
  test_desk::set_focus(main);
  captured = capture_insertion_target({main}, ctx->dictation().session_generation());  // the main window: no target
  EXPECT_FALSE(captured);
  test_desk::set_focus(editor);
  captured = capture_insertion_target({}, ctx->dictation().session_generation());
  test_desk::set_focus(main);
  EXPECT_EQ(deliver_captured("hi", {std::nullopt, main}, ctx->dictation().session_generation()),
            InsertionOutcome::copied(R::RestoreFailed));
  EXPECT_TRUE(log.contains("insertion focus restore result restored=false"));
  // What the second look finds in front is the desktop's: letting the input attachment go may leave no window in
  // front (Wine does), so only the stage is pinned.
  EXPECT_TRUE(log.contains("stage=restore_failed policy=")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(clipboard(), "hi");
  EXPECT_EQ(typed(), "hi");
  platform::destroy_window(main);
}

// A delivery that copies the text and never types it: each case arranges the desktop after the capture.
class NeverTyped : public DeliveryTest {
 protected:
  struct Case {
    const char* name;
    std::function<void()> arrange;
    InsertionOutcome outcome;
    std::string toast;
  };
  void expect_copied(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      KeyboardScript::reset();
      test_desk::set_focus(editor);
      ASSERT_TRUE(test_desk::copy_clipboard_formats({})) << c.name;
      Notifications::reset();
      events->clear();
      // The shortcut is still held: a delivery that never types does not wait for it either.
      const auto start = clock->now();
      KeyboardScript::hold(platform::vk_lshift, start, start + 10'000ms);
      captured = capture_insertion_target({}, ctx->dictation().session_generation());
      c.arrange();
      EXPECT_EQ(deliver_captured("text", {}, ctx->dictation().session_generation()), c.outcome) << c.name;
      EXPECT_EQ(typed(), "") << c.name;
      EXPECT_EQ(clipboard(), "text") << c.name;
      EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"copied\""})) << c.name;
      EXPECT_EQ(toast_body(), c.toast) << c.name;
      if (c.outcome.reason != R::SendBlocked) {
        EXPECT_TRUE(KeyboardScript::calls().empty()) << c.name;
        EXPECT_EQ(clock->now(), start) << c.name << ": no wait";
      }
    }
  }
};

TEST_F(NeverTyped, WhenSendInputTakesNothingOrTheTargetIsMinimized) {
  expect_copied({
      {"SendInput accepts nothing",
       [] { KeyboardScript::set_acceptance([](std::size_t, std::uint32_t) { return 0u; }); },
       InsertionOutcome::copied(R::SendBlocked), "Windows blocked keyboard delivery. Text copied. Paste it manually."},
      // Last: the editor stays minimized.
      {"minimized", [this] { platform::probes::Windows::set_state(editor, {.visible = true, .minimized = true}); },
       InsertionOutcome::copied(R::Minimized), "The original window is minimized. Text copied. Paste it manually."},
  });
}

TEST_F(NeverTyped, WhenTheTargetRunsElevated) {
  ASSERT_TRUE(test_desk::set_process_elevated(editor, false));
  expect_copied({
      {"high integrity", [this] { ASSERT_TRUE(test_desk::set_process_elevated(editor, true)); },
       InsertionOutcome::copied(R::IntegrityBlocked),
       "Insertion into the original window requires higher privileges. Text copied. Paste it manually."},
      // The level cannot be read, so the program tries to type; Windows drops input for the elevated window.
      // Last: the levels stay unreadable.
      {"high integrity that cannot be read",
       [this] {
         ASSERT_TRUE(test_desk::set_process_elevated(editor, true));
         fail_desktop_call(DesktopCall::read_process_integrity, error_access_denied, -1);
       },
       InsertionOutcome::copied(R::SendBlocked), "Windows blocked keyboard delivery. Text copied. Paste it manually."},
  });
}

}  // namespace
}  // namespace murmia::delivery::testing
