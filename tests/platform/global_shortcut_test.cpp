// The global shortcut and the low-level keyboard hook through the platform face, driven by physical keys of the
// desktop. The same cases run against every backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"
#include "platform/main_loop.h"
#include "platform/test_desk.h"
#include "support/eventually.h"

namespace murmia::platform {
namespace {

const Hotkey ctrl_shift_f9{modifier_ctrl | modifier_shift, "F9"};

// Lets the desktop deliver what it has for this thread: the loop's tasks, the system's hook calls and sent
// messages (a peek handles those whatever it looks for).
void settle() {
  MainLoop::instance().drain();
  (void)peek_message(0, 0x7FFF, 0x7FFF, false);
}

class GlobalShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = start_global_shortcut_service(MainLoop::instance());
    ASSERT_NE(window_, 0u);
    ASSERT_TRUE(shortcut_unregister_all().has_value());
  }
  void TearDown() override {
    (void)shortcut_unregister_all();
    while (peek_message(window_, wm::hotkey, wm::hotkey, true)) {
    }
  }
  Hwnd window_ = 0;
};

TEST_F(GlobalShortcutTest, TheServiceWindowIsFoundAmongItsThreadsWindowsByClass) {
  EXPECT_EQ(start_global_shortcut_service(MainLoop::instance()), window_);  // the one already made
  const std::u16string wanted(global_shortcut_window_class.begin(), global_shortcut_window_class.end());
  int found = 0;
  enum_thread_windows(get_current_thread_id(), [&](Hwnd hwnd) {
    if (get_class_name(hwnd, 128) == wanted) ++found;
    return true;
  });
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(is_window_visible(window_));
}

TEST_F(GlobalShortcutTest, ARegisteredShortcutIsHeldUntilUnregistered) {
  ASSERT_TRUE(shortcut_register(ctrl_shift_f9, [](const Hotkey&, ShortcutState) {}).has_value());
  EXPECT_EQ(test_desk::registered_shortcut(), ctrl_shift_f9);
  const auto again = shortcut_register({modifier_alt, "Space"}, [](const Hotkey&, ShortcutState) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("HotKey already registered")) << again.error();
  EXPECT_EQ(test_desk::registered_shortcut(), ctrl_shift_f9);

  ASSERT_TRUE(shortcut_unregister_all().has_value());
  EXPECT_EQ(test_desk::registered_shortcut(), std::nullopt);
  ASSERT_TRUE(shortcut_register({modifier_alt, "Space"}, [](const Hotkey&, ShortcutState) {}).has_value());
  EXPECT_EQ(test_desk::registered_shortcut(), (Hotkey{modifier_alt, "Space"}));

  // Every key the parser names can be registered, not only letters, digits and function keys.
  for (std::string_view text : {"Ctrl+Alt+Home", "Ctrl+Shift+PageDown", "Ctrl+Alt+Backspace", "Ctrl+Shift+Up"}) {
    ASSERT_TRUE(shortcut_unregister_all().has_value());
    const auto hotkey = parse_hotkey(text);
    ASSERT_TRUE(hotkey.has_value()) << text;
    const auto registered = shortcut_register(*hotkey, [](const Hotkey&, ShortcutState) {});
    EXPECT_TRUE(registered.has_value()) << text << ": " << (registered ? "" : registered.error());
    EXPECT_EQ(test_desk::registered_shortcut(), *hotkey) << text;
  }
}

TEST_F(GlobalShortcutTest, PressingTheCombinationReachesTheService) {
  std::vector<ShortcutState> heard;
  ASSERT_TRUE(shortcut_register(ctrl_shift_f9, [&](const Hotkey& hotkey, ShortcutState state) {
                EXPECT_EQ(hotkey, ctrl_shift_f9);
                heard.push_back(state);
              }).has_value());
  test_desk::press(ctrl_shift_f9);
  // The press is the service window's WM_HOTKEY: queued for it, or already handed to the handler by the loop.
  bool queued = false;
  ASSERT_TRUE(testing::eventually([&] {
    queued = peek_message(window_, wm::hotkey, wm::hotkey, false).has_value();
    if (!queued) settle();
    return queued || !heard.empty();
  }));
  RecordProperty("press_seen_as", queued ? "WM_HOTKEY queued for the service window" : "handler called");
  if (queued) {
    const auto message = peek_message(window_, wm::hotkey, wm::hotkey, true);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->window, window_);
    EXPECT_EQ(message->msg, wm::hotkey);
  } else {
    EXPECT_EQ(heard.front(), ShortcutState::pressed);
  }

  // Another main key, or fewer modifiers, are no press: of these three only the last one counts. The desktop
  // handles keys in order, so once the last press is there, any press of the others would be there too.
  const auto presses = [&] { return std::count(heard.begin(), heard.end(), ShortcutState::pressed); };
  const auto presses_before = presses();
  test_desk::press({modifier_ctrl | modifier_shift, "F8"});
  test_desk::press({modifier_ctrl, "F9"});
  test_desk::press(ctrl_shift_f9);
  int queued_presses = 0;
  ASSERT_TRUE(testing::eventually([&] {
    while (peek_message(window_, wm::hotkey, wm::hotkey, true)) ++queued_presses;
    if (queued_presses == 0) settle();
    return queued_presses > 0 || presses() > presses_before;
  }));
  settle();
  while (peek_message(window_, wm::hotkey, wm::hotkey, true)) ++queued_presses;
  EXPECT_EQ(queued_presses + (presses() - presses_before), 1);
}

std::vector<std::pair<std::uint32_t, bool>> hooked_keys;
std::vector<std::string> hook_order;

LResult recording_hook(int code, WParam msg, const KbdLlHookStruct& key) {
  if (code >= 0) {
    hook_order.push_back("recording");
    hooked_keys.emplace_back(key.vk_code, msg == wm::keydown || msg == wm::syskeydown);
  }
  return call_next_hook_ex(code, msg, key);
}

LResult swallowing_hook(int code, WParam msg, const KbdLlHookStruct& key) {
  if (code >= 0 && key.vk_code == vk_escape) {
    hook_order.push_back("swallowing");
    return 1;
  }
  return call_next_hook_ex(code, msg, key);
}

TEST(KeyboardHookTest, TheHookSeesEscapeAndTheLastInstalledRunsFirst) {
  hooked_keys.clear();
  hook_order.clear();
  const HModule module = get_module_handle();
  ASSERT_NE(module, 0u);
  const HHook recording = set_windows_hook_ex_keyboard_ll(&recording_hook, module);
  ASSERT_NE(recording, 0u);

  test_desk::key(vk_escape, true);
  test_desk::key(vk_escape, false);
  ASSERT_TRUE(testing::eventually([&] {
    settle();
    return hooked_keys.size() >= 2;
  }));
  EXPECT_EQ(hooked_keys, (std::vector<std::pair<std::uint32_t, bool>>{{vk_escape, true}, {vk_escape, false}}));

  const HHook swallowing = set_windows_hook_ex_keyboard_ll(&swallowing_hook, module);
  ASSERT_NE(swallowing, 0u);
  hook_order.clear();
  test_desk::key(vk_escape, true);
  test_desk::key(vk_escape, false);
  test_desk::key('Q', true);
  test_desk::key('Q', false);
  ASSERT_TRUE(testing::eventually([&] {
    settle();
    return hook_order.size() >= 4;
  }));
  EXPECT_EQ(hook_order, (std::vector<std::string>{"swallowing", "swallowing", "recording", "recording"}));

  EXPECT_TRUE(unhook_windows_hook_ex(swallowing));
  EXPECT_TRUE(unhook_windows_hook_ex(recording));
  EXPECT_FALSE(unhook_windows_hook_ex(recording));
  EXPECT_EQ(set_windows_hook_ex_keyboard_ll(nullptr, module), 0u);
}

}  // namespace
}  // namespace murmia::platform
