// The shell's command bodies that reach the desktop, through the dispatcher: the overlay's pointer test over the
// desktop's pointer and windows, the transcript's copy over the clipboard on the manual clock while another
// program holds it, and the notifications as the desktop shows them.
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands/commands_fixture.h"
#include "commands/shell_commands.h"
#include "platform/build_info.h"
#include "platform/clipboard.h"
#include "platform/test_desk.h"
#include "platform/testing/credential_probe.h"
#include "platform/testing/desktop_fault_probe.h"
#include "platform/testing/notification_probe.h"
#include "platform/testing/pointer_probe.h"
#include "platform/testing/window_probe.h"
#include "platform/window_geometry.h"
#include "support/clock_scope.h"

namespace murmia::commands::testing {
namespace {

// The pointer's scale and faults are the process's: each case starts from the defaults and leaves them so.
class PointerTest : public CommandsTest {
 protected:
  ~PointerTest() override { platform::probes::PointerScript::reset(); }
  void SetUp() override {
    platform::probes::PointerScript::reset();
    set_up();
    overlay = platform::create_webview_window(app, "overlay", "Murmia Overlay");
    hwnd = *overlay->hwnd();
    platform::probes::Windows::set_state(hwnd, {.visible = true});
    platform::set_client_area(hwnd, {1000, 500}, 480, 108);
  }
  std::string at(int x, int y, const std::string& args) {
    platform::set_cursor_pos({1000 + x, 500 + y});
    return call("overlay_pointer_matches", args, "overlay").body;
  }
  std::optional<platform::WebviewWindow> overlay;
  platform::Hwnd hwnd = 0;
};

TEST_F(PointerTest, MatchesWithinEightPhysicalPixelsOfTheScaledPagePoint) {
  struct Case {
    const char* name;
    double scale;
    int x, y;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"exact at 1.0", 1.0, 100, 20, true},
      {"8 right at 1.0", 1.0, 108, 20, true},
      {"9 right at 1.0", 1.0, 109, 20, false},
      {"scaled at 1.5", 1.5, 150, 30, true},
      {"8 and 8 off at 1.5", 1.5, 158, 38, true},
      {"9 right at 1.5", 1.5, 159, 30, false},
      {"outside the client area", 1.5, 150, 108, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::probes::PointerScript::set_scale_factor(hwnd, c.scale);
    EXPECT_EQ(at(c.x, c.y, R"({"clientX":100,"clientY":20})"), c.matches ? "true" : "false");
  }
}

TEST_F(PointerTest, EveryFailedQueryOrOddValueAnswersFalse) {
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "true");
  // NaN cannot be sent as JSON; the body sees it from the page's arithmetic only through the function.
  EXPECT_FALSE(overlay_pointer_matches(app, "overlay", std::nan(""), 20));
  EXPECT_FALSE(overlay_pointer_matches(app, "overlay", 100, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(at(-1, 20, R"({"clientX":0,"clientY":20})"), "false");
  platform::probes::PointerScript::set_scale_factor(hwnd, 0.0);
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
  platform::probes::PointerScript::set_scale_factor(hwnd, 1.0);
  platform::probes::Windows::set_state(hwnd, {.visible = false});
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
  platform::probes::Windows::set_state(hwnd, {.visible = true});
  platform::probes::PointerScript::fail("GetRect");
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
}

TEST_F(CommandsTest, CopyTranscriptWritesTheClipboardOrAnswersBusy) {
  namespace test_desk = platform::test_desk;
  murmia::testing::ClockScope<> clock;
  ASSERT_TRUE(test_desk::copy_clipboard_formats({}));
  // The program's tries to open the clipboard, counted from here.
  const std::size_t tries_before = platform::probes::clipboard_open_attempts();
  auto tries_made = [&] { return platform::probes::clipboard_open_attempts() - tries_before; };
  EXPECT_EQ(call("copy_transcript", R"({"text":"héllo"})").body, "null");
  const auto formats = test_desk::clipboard_formats();
  ASSERT_TRUE(formats.contains(platform::cf_unicode_text));
  EXPECT_EQ(formats.at(platform::cf_unicode_text),
            (std::vector<std::uint8_t>{'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0, 0, 0}));

  // Held by another program for 300 ms: 20 tries 10 ms apart are not enough. The call runs on its caller's
  // thread, so it gets a thread of its own while the manual clock is moved on.
  test_desk::hold_clipboard_until(clock->now() + std::chrono::milliseconds(300));
  std::optional<platform::IpcAnswer> busy;
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    busy = start("copy_transcript", R"({"text":"late"})").wait();
    answered = true;
  });
  // One step of 10 ms per try: the clock moves once a new try has been made and a caller sleeps, so a sleeper
  // that has not yet woken from the last step is not counted twice. Should the try's sleep have begun after a step
  // another sleeper made possible, no new try comes: after a while without one the clock moves on all the same.
  std::size_t tries_stepped = tries_made();
  auto last_step = std::chrono::steady_clock::now();
  for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
       !answered && std::chrono::steady_clock::now() < give_up;) {
    const std::size_t tries = tries_made();
    const bool stalled = std::chrono::steady_clock::now() - last_step > std::chrono::milliseconds(500);
    if ((tries > tries_stepped || stalled) && clock->sleepers() > 0) {
      tries_stepped = tries;
      last_step = std::chrono::steady_clock::now();
      clock->advance(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  caller.join();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body, R"({"code":"TextInsertionFailed","detail":"clipboard busy"})");
  EXPECT_EQ(tries_made(), 21u) << "one try for the first copy, twenty for the second";
  auto missing = call("copy_transcript");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("text"), std::string::npos) << missing.body;
}

TEST_F(CommandsTest, NotificationsFollowTheSettingAndRuntimeInfoTheRecoveredFlag) {
  platform::probes::Notifications::reset();
  set_up(true);
  ctx->settings().lock()->notifications = false;
  EXPECT_EQ(call("show_system_notification", R"({"title":"Murmia","body":"off"})").body, "null");
  ctx->settings().lock()->notifications = true;
  EXPECT_EQ(call("show_system_notification", R"({"title":"Murmia","body":"on"})").body, "null");
  ASSERT_TRUE(platform::probes::Notifications::wait_for(1));
  auto shown = platform::probes::Notifications::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "on");
  // A store the test installs keeps its keys in this process, whichever the system's is.
  platform::probes::install_credentials(platform::probes::make_memory_credential_store());
  EXPECT_EQ(
      call("get_runtime_info").body,
      fmt::format(R"({{"localBuild":false,"buildDate":"{}","settingsRecovered":true,"keyStore":"memory"}})", platform::program_build_date));
  EXPECT_EQ(platform::program_build_date, "2026-11-29");
  platform::probes::install_credentials(nullptr);  // the system's store again
  platform::probes::Notifications::reset();
}

}  // namespace
}  // namespace murmia::commands::testing
