// The shell's command bodies that reach the desktop, through the dispatcher: the overlay's pointer test over the
// simulated pointer and windows, the transcript's copy over the simulated clipboard on the manual clock, and the
// notifications over the simulated toasts.
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands/commands_fixture.h"
#include "commands/shell_commands.h"
#include "platform/build_info.h"
#include "platform/sim/clipboard_probe.h"
#include "platform/sim/desktop_probe.h"
#include "platform/sim/pointer_probe.h"
#include "platform/sim/toast_probe.h"
#include "support/clock_scope.h"

namespace murmia::commands::testing {
namespace {

// The pointer's scale and faults are the process's: each case starts from the defaults and leaves them so.
class PointerTest : public CommandsTest {
 protected:
  ~PointerTest() override { platform::sim::Pointer::reset(); }
  void SetUp() override {
    platform::sim::Pointer::reset();
    set_up();
    overlay = platform::create_webview_window(app, "overlay", "Murmia Overlay");
    hwnd = *overlay->hwnd();
    platform::sim::Desktop::set_state(hwnd, {.visible = true});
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
    platform::sim::Pointer::set_scale_factor(hwnd, c.scale);
    EXPECT_EQ(at(c.x, c.y, R"({"clientX":100,"clientY":20})"), c.matches ? "true" : "false");
  }
}

TEST_F(PointerTest, EveryFailedQueryOrOddValueAnswersFalse) {
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "true");
  // NaN cannot be sent as JSON; the body sees it from the page's arithmetic only through the function.
  EXPECT_FALSE(overlay_pointer_matches(app, "overlay", std::nan(""), 20));
  EXPECT_FALSE(overlay_pointer_matches(app, "overlay", 100, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(at(-1, 20, R"({"clientX":0,"clientY":20})"), "false");
  platform::sim::Pointer::set_scale_factor(hwnd, 0.0);
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
  platform::sim::Pointer::set_scale_factor(hwnd, 1.0);
  platform::sim::Desktop::set_state(hwnd, {.visible = false});
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
  platform::sim::Desktop::set_state(hwnd, {.visible = true});
  platform::sim::Pointer::fail("GetRect");
  EXPECT_EQ(at(100, 20, R"({"clientX":100,"clientY":20})"), "false");
}

TEST_F(CommandsTest, CopyTranscriptWritesTheClipboardOrAnswersBusy) {
  using platform::sim::Clipboard;
  murmia::testing::ClockScope<> clock;
  Clipboard::reset();
  EXPECT_EQ(call("copy_transcript", R"({"text":"héllo"})").body, "null");
  EXPECT_EQ(Clipboard::content().at(platform::cf_unicode_text),
            (std::vector<std::uint8_t>{'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0, 0, 0}));

  // Held by another program for 300 ms: 20 tries 10 ms apart are not enough. The call runs on its caller's
  // thread, so it gets a thread of its own while the manual clock is moved on.
  Clipboard::hold_until(clock->now() + std::chrono::milliseconds(300));
  std::optional<platform::IpcAnswer> busy;
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    busy = start("copy_transcript", R"({"text":"late"})").wait();
    answered = true;
  });
  // One step of 10 ms per try: the clock moves once a new try has been made and a caller sleeps, so a sleeper
  // that has not yet woken from the last step is not counted twice. Should the try's sleep have begun after a step
  // another sleeper made possible, no new try comes: after a while without one the clock moves on all the same.
  std::size_t tries_stepped = Clipboard::open_attempts();
  auto last_step = std::chrono::steady_clock::now();
  for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
       !answered && std::chrono::steady_clock::now() < give_up;) {
    const std::size_t tries = Clipboard::open_attempts();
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
  EXPECT_EQ(Clipboard::open_attempts(), 21u) << "one try for the first copy, twenty for the second";
  auto missing = call("copy_transcript");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("text"), std::string::npos) << missing.body;
}

TEST_F(CommandsTest, NotificationsFollowTheSettingAndRuntimeInfoTheRecoveredFlag) {
  platform::sim::Toasts::reset();
  set_up(true);
  ctx->settings().lock()->notifications = false;
  EXPECT_EQ(call("show_system_notification", R"({"title":"Murmia","body":"off"})").body, "null");
  ctx->settings().lock()->notifications = true;
  EXPECT_EQ(call("show_system_notification", R"({"title":"Murmia","body":"on"})").body, "null");
  ASSERT_TRUE(platform::sim::Toasts::wait_for(1));
  auto shown = platform::sim::Toasts::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "on");
  EXPECT_EQ(
      call("get_runtime_info").body,
      fmt::format(R"({{"localBuild":false,"buildDate":"{}","settingsRecovered":true,"keyStore":"memory"}})", platform::program_build_date));
  EXPECT_EQ(platform::program_build_date, "2026-11-29");
  platform::sim::Toasts::reset();
}

}  // namespace
}  // namespace murmia::commands::testing
