// Typing through the platform face: Unicode units reach another program's focused edit window exactly, whatever
// the keyboard layout, and virtual keys go through the layout. The same cases run against every backend.
#include <gtest/gtest.h>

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

std::vector<KeyInput> unicode_keys(std::u16string_view text) {
  std::vector<KeyInput> keys;
  for (char16_t unit : text) {
    keys.push_back({0, unit, false});
    keys.push_back({0, unit, true});
  }
  return keys;
}

std::vector<KeyInput> virtual_keys(std::initializer_list<Vk> vks) {
  std::vector<KeyInput> keys;
  for (Vk vk : vks) {
    keys.push_back({vk, 0, false});
    keys.push_back({vk, 0, true});
  }
  return keys;
}

// An editor of another program, with the keyboard focus.
Hwnd focused_editor() {
  const Hwnd editor = test_desk::create_foreign_window("Editor", "Edit", get_current_process_id() + 1, 0x7FFF0201);
  test_desk::set_focus(editor);
  EXPECT_TRUE(testing::eventually([&] { return test_desk::focus_window() == editor; }));
  return editor;
}

// The editor's text once it holds `expected`, or whatever it holds when the hang guard gives up.
std::u16string text_once_typed(Hwnd editor, const std::u16string& expected) {
  std::u16string text;
  testing::eventually([&] {
    text = test_desk::window_text(editor);
    return text == expected;
  });
  return text;
}

class InputTest : public ::testing::Test {
 protected:
  void TearDown() override { test_desk::set_keyboard_layout(test_desk::Layout::us); }
};

TEST_F(InputTest, TheRussianSentenceArrivesExactlyInTheFocusedEditWindow) {
  const Hwnd editor = focused_editor();
  const std::u16string sentence = u"Привет, мир. Это проверка ввода ёЁ.";
  const auto keys = unicode_keys(sentence);
  EXPECT_EQ(send_input(keys), keys.size());
  EXPECT_EQ(text_once_typed(editor, sentence), sentence);
}

// Types `text` as Unicode units into a focused editor under the layout.
void expect_typed_under(test_desk::Layout layout, const std::u16string& text) {
  const Hwnd editor = focused_editor();
  test_desk::set_keyboard_layout(layout);
  ASSERT_EQ(test_desk::keyboard_layout(), layout);
  const auto keys = unicode_keys(text);
  EXPECT_EQ(send_input(keys), keys.size());
  EXPECT_EQ(text_once_typed(editor, text), text);
}

TEST_F(InputTest, UnicodeTypingUnderTheUsLayoutTypesCyrillicAndTwoUnitCharacters) {
  expect_typed_under(test_desk::Layout::us, u"\u0416\u0443\u043a \u20ac \U0001F600");  // the emoji: two units
}

TEST_F(InputTest, UnicodeTypingUnderTheRussianLayoutTypesLatinText) {
  expect_typed_under(test_desk::Layout::russian, u"Hello, world: 42 \u00e9\u00df");
}

TEST_F(InputTest, LineBreaksTabsAndATypedBackspaceAreKeysOfTheEditor) {
  const Hwnd editor = focused_editor();
  auto keys = unicode_keys(u"ab");
  for (const auto& k : virtual_keys({vk_return})) keys.push_back(k);
  for (const auto& k : unicode_keys(u"c\td\bx")) keys.push_back(k);
  EXPECT_EQ(send_input(keys), keys.size());
  const std::u16string expected = u"ab\r\nc\tx";
  EXPECT_EQ(text_once_typed(editor, expected), expected);
}

// Types the virtual keys into a focused editor under the layout; answers what arrived.
void expect_keys_type(test_desk::Layout layout, std::initializer_list<Vk> vks, const std::u16string& expected) {
  const Hwnd editor = focused_editor();
  test_desk::set_keyboard_layout(layout);
  ASSERT_EQ(test_desk::keyboard_layout(), layout);
  const auto keys = virtual_keys(vks);
  EXPECT_EQ(send_input(keys), keys.size());
  EXPECT_EQ(text_once_typed(editor, expected), expected);
}

TEST_F(InputTest, VirtualKeysTypeWhatTheUsLayoutGivesThem) {
  expect_keys_type(test_desk::Layout::us, {'A', '1', vk_oem_comma, vk_oem_period}, u"a1,.");
}

TEST_F(InputTest, VirtualKeysTypeWhatTheRussianLayoutGivesThem) {
  expect_keys_type(test_desk::Layout::russian, {'1', vk_oem_comma, vk_oem_period}, u"1\u0431\u044e");
}

TEST_F(InputTest, NothingToSendAcceptsNothing) { EXPECT_EQ(send_input({}), 0u); }

}  // namespace
}  // namespace murmia::platform
