// The decision rule over one inspection, and what inspection makes of a window whose handle was given out again.
#include <gtest/gtest.h>

#include "app/session/native_hud_handle.h"
#include "delivery_fixture.h"
#include "platform/testing/desktop_fault_probe.h"
#include "platform/webview_window.h"

namespace murmia::delivery::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using R = InsertionFailureReason;

// Starts from a snapshot in which the target is in front and has the focus, and changes it one way
// per row. The rule looks at the target itself first, then at what is in front, and last at the
// focus.
TEST(DecisionRule, TheFirstMatchingRowWins) {
  const session::InsertionTarget target{0x100, 5, 0x100, editor_pid, editor_tid};
  // The roots are distinct so that a row can point the foreground at the target (0x100), the
  // overlay (0x200) or a window that is none of these (0x400).
  auto alive = [&] {
    TargetSnapshot s;
    s.target = target;
    s.target_alive = true;
    s.foreground_root = 0x100;
    s.focus_root = 0x100;
    s.focus_hwnd = 0x110;
    s.overlay_root = 0x200;
    s.main_root = 0x300;
    return s;
  };
  struct Row {
    const char* name;
    std::function<void(TargetSnapshot&)> change;
    InsertionMode mode;
  };
  // The second row sets two conditions at once to fix their order: a dead target that is also
  // minimized gives TargetGone, not Minimized. Only the overlay in front leads to restoring the
  // target; 0x400 means the user switched. An unknown integrity does not block sending.
  const std::vector<Row> rows = {
      {"no target", [](TargetSnapshot& s) { s.target.reset(); }, InsertionMode::copy_only(R::NoTarget)},
      {"not alive, even when minimized", [](TargetSnapshot& s) { s.target_alive = false, s.target_iconic = true; },
       InsertionMode::copy_only(R::TargetGone)},
      {"minimized", [](TargetSnapshot& s) { s.target_iconic = true; }, InsertionMode::copy_only(R::Minimized)},
      {"higher integrity", [](TargetSnapshot& s) { s.integrity_blocked = true; },
       InsertionMode::copy_only(R::IntegrityBlocked)},
      {"no foreground", [](TargetSnapshot& s) { s.foreground_root.reset(); }, InsertionMode::copy_only(R::NoTarget)},
      {"overlay in front", [](TargetSnapshot& s) { s.foreground_root = 0x200; }, InsertionMode::restore_then_send()},
      {"another window in front", [](TargetSnapshot& s) { s.foreground_root = 0x400; },
       InsertionMode::copy_only(R::UserSwitched)},
      {"target in front with its focus, integrity unknown", [](TargetSnapshot& s) { s.integrity_blocked.reset(); },
       InsertionMode::send_unicode()},
      {"target in front, focus elsewhere", [](TargetSnapshot& s) { s.focus_root = 0x400; },
       InsertionMode::copy_only(R::FocusNotReady)},
  };
  for (const auto& row : rows) {
    // A fresh snapshot per row, so no change carries over into the next.
    TargetSnapshot s = alive();
    row.change(s);
    EXPECT_EQ(mode_log_form(decide_insertion_mode(s)), mode_log_form(row.mode)) << row.name;
  }
}

// Two separate ways to get no target: the front window is in the list of own windows, or the
// lifetime mark can't be set on it. The first must also leave the window unmarked.
TEST_F(DeliveryTest, TheOwnWindowsAndAFailedMarkLeaveNoTarget) {
  EXPECT_FALSE(capture_insertion_target({editor}, 1)) << "the program's own window in front";
  EXPECT_FALSE(marked(editor));
  LogCapture log(LogCapture::Levels::every_level);
  // Set only after the first capture, so that one fails for its own reason. Windows error 8 is
  // logged as the HRESULT 0x80070008, which as a signed 32-bit number reads -2147024888.
  platform::probes::fail_desktop_call(platform::probes::DesktopCall::set_prop, 8);
  EXPECT_FALSE(capture_insertion_target({}, 1));
  EXPECT_TRUE(log.contains("insertion lifetime marker could not be bound"));
  EXPECT_TRUE(log.contains(fmt::format("error_code={}", static_cast<std::int32_t>(0x80070008u))));
}

TEST_F(DeliveryTest, WhileTheNativeHudRunsItIsTheOverlayAndNeverATarget) {
  const platform::Hwnd overlay = *platform::create_webview_window(app, "overlay", "Murmia Overlay").hwnd();
  const platform::Hwnd main = *platform::create_webview_window(app, "main", "Murmia").hwnd();
  const platform::Hwnd hud = test_desk::create_foreign_window("Murmia Native HUD", "MurmiaNativeHud", 0, 0);
  struct Case {
    const char* name;
    // nullopt means the context holds no HUD, while 0 means a HUD whose window doesn't exist yet.
    // The two must give different overlays.
    std::optional<platform::Hwnd> slot;  // the HUD's window cell, when the context holds a HUD
    std::optional<platform::Hwnd> expected_overlay;
  };
  // Once a HUD is set, the overlay web view is not used as a fallback, even when the HUD has no
  // window to offer.
  const std::vector<Case> cases = {
      {"no HUD: the overlay web view", std::nullopt, overlay},
      {"a HUD with its window", hud, hud},
      {"a HUD without a window yet: nothing, not the web view", platform::Hwnd{0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.slot) {
      auto handle = std::make_shared<session::NativeHudHandle>();
      handle->hwnd->store(*c.slot);
      ctx->overlay().set_native_hud(handle);
    } else {
      ctx->overlay().set_native_hud(nullptr);
    }
    // The label lookup and own_windows() have to agree on the overlay, and the main window must
    // stay the same whatever the HUD does.
    EXPECT_EQ(webview_hwnd_by_label(app, "overlay"), c.expected_overlay);
    EXPECT_EQ(webview_hwnd_by_label(app, "main"), main);
    const OwnWindows own = own_windows(app);
    EXPECT_EQ(own.overlay, c.expected_overlay);
    EXPECT_EQ(own.main, main);
  }

  // The HUD in front at a capture is the program's own window: no target, no mark on it.
  auto handle = std::make_shared<session::NativeHudHandle>();
  handle->hwnd->store(hud);
  ctx->overlay().set_native_hud(handle);
  test_desk::set_focus(hud);
  // Built by label, so the HUD enters the list as "overlay". That is what makes the capture see
  // the front window as the program's own.
  std::vector<platform::Hwnd> handles;
  for (const char* label : {"overlay", "main"}) {
    if (auto h = webview_hwnd_by_label(app, label)) handles.push_back(*h);
  }
  EXPECT_FALSE(capture_insertion_target(handles, 1));
  EXPECT_FALSE(marked(hud));
  ctx->overlay().set_native_hud(nullptr);
}

}  // namespace
}  // namespace murmia::delivery::testing
