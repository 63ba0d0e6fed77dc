// Key units and chunks as SendInput sees them, the wait for the shortcut's keys, and the repair of a key left
// down by a short SendInput answer.
#include <gtest/gtest.h>

#include "app/delivery/typing.h"
#include "delivery_fixture.h"

namespace murmia::delivery::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

// Joins the units into one list of strokes, so the cases compare the strokes and their order but
// not how they are grouped.
std::vector<KeyStroke> flat(const std::vector<KeyUnit>& units) {
  std::vector<KeyStroke> out;
  for (const auto& u : units) out.insert(out.end(), u.begin(), u.end());
  return out;
}

// In the edit classes a line break becomes one Enter key and a tab becomes the Tab key, while in a
// Chromium window both are sent as characters. A stroke starting with 1 holds a virtual key and
// one starting with 0 a UTF-16 unit. CR LF counts as one break, and blanks around the class name
// do not matter.
TEST(KeyUnits, LineBreaksTabsAndControlsByClass) {
  const KeyStroke enter{1, platform::vk_return}, tab{1, platform::vk_tab};
  auto ch = [](char16_t c) { return KeyStroke{0, c}; };
  struct Case {
    const char* name;
    std::u16string text;
    const char* window_class;
    std::vector<KeyStroke> strokes;
    std::size_t skipped;
  };
  const std::vector<Case> cases = {
      {"edit", u"a\r\nb\tc", "Edit", {ch('a'), enter, ch('b'), tab, ch('c')}, 0},
      {"rich edit, lone CR", u"a\rb", " RichEdit20W ", {ch('a'), enter, ch('b')}, 0},
      {"chromium", u"a\r\nb\tc", "Chrome_WidgetWin_1", {ch('a'), ch('\n'), ch('b'), ch('\t'), ch('c')}, 0},
      {"controls left out", u"a\bb\u0016c\u001B\u007F", "Edit", {ch('a'), ch('b'), ch('c')}, 4},
      {"unpaired surrogate kept", u"\xDC00x", "Edit", {ch(0xDC00), ch('x')}, 0},
  };
  for (const auto& c : cases) {
    // A start value that no case expects, so a build that leaves the count unset fails even where
    // 0 is expected.
    std::size_t skipped = 99;
    EXPECT_EQ(flat(build_key_units(c.text, is_edit_class(c.window_class), skipped)), c.strokes) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
  EXPECT_FALSE(is_edit_class("Edi")) << "too short for an edit class";
  EXPECT_FALSE(is_edit_class("RichEdi"));
  EXPECT_TRUE(is_chromium_class("Chrome_RenderWidgetHostHWND"));
  // The Chromium match is sensitive to case.
  EXPECT_FALSE(is_chromium_class("chrome_widgetwin_1"));
}

TEST_F(DeliveryTest, ControlCharactersNeverActOnTheFieldButStayOnTheClipboardCopy) {
  // Text already in the field would show a backspace that got through: it would erase a character
  // next to the caret.
  test_desk::set_window_text(editor, u"intact ");
  LogCapture log(LogCapture::Levels::every_level);
  EXPECT_EQ(deliver("a\bb\u0016c"), InsertionOutcome::inserted());
  EXPECT_EQ(typed(), "intact abc");
  EXPECT_TRUE(log.contains("insertion control characters left out count=2"));
  EXPECT_EQ(deliver_after("a\bb", [this] { switch_away(); }),
            InsertionOutcome::copied(InsertionFailureReason::UserSwitched));
  // The copy keeps the backspace that typing leaves out, since the clipboard carries the
  // transcript unchanged.
  EXPECT_EQ(clipboard(), "a\bb");
}

// 1500 characters make 3000 records. The first call carries 1024 of them. If it took 5 ms, the
// other 1976 go in one call; if it took 80 ms, the rest goes in calls of 512, that is 1024 + 3 *
// 512 + 440 = 3000. The later calls cost only 20 ms, yet the chunks do not grow again.
TEST_F(DeliveryTest, ChunksFollowTheCostOfEachCall) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_cost;
    std::vector<std::size_t> records;
  };
  for (const Case& c : {Case{"fast", 5ms, {1024, 1976}}, Case{"slow", 80ms, {1024, 512, 512, 512, 440}}}) {
    KeyboardScript::reset();
    test_desk::set_window_text(editor, u"");
    test_desk::set_focus(editor);
    KeyboardScript::set_call_cost([&](std::size_t call) { return call == 0 ? c.first_cost : 20ms; });
    EXPECT_EQ(deliver(std::string(1500, 'x')), InsertionOutcome::inserted()) << c.name;
    EXPECT_EQ(call_sizes(), c.records) << c.name;
    EXPECT_EQ(typed(), std::string(1500, 'x')) << c.name;
  }
}

// The chunk's end would fall between the two halves of the pair, so the whole pair moves to the
// next call: 63 * 2 = 126 records, then 4 for the pair and 2 for the y.
TEST_F(DeliveryTest, AnEmojiAtAChunkBoundaryIsNeverSplit) {
  const auto page = test_desk::create_foreign_control(editor, "Chrome_WidgetWin_1");
  test_desk::set_focus(page);
  const std::string text = std::string(63, 'x') + "\xF0\x9F\x98\x80" + "y";
  EXPECT_EQ(deliver(text), InsertionOutcome::inserted());
  EXPECT_EQ(call_sizes(), (std::vector<std::size_t>{126, 6})) << "63 strokes, then the pair and y";
  EXPECT_EQ(typed(page), text);
}

TEST_F(DeliveryTest, TypingWaitsForTheShortcutKeysUpTo300Ms) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;
    std::uint64_t starts_at;
  };
  for (const Case& c : {Case{"released at 120 ms", 120ms, 120}, Case{"held throughout", 10'000ms, 300}}) {
    KeyboardScript::reset();
    test_desk::set_window_text(editor, u"");
    test_desk::set_focus(editor);
    const auto start = clock->now();
    KeyboardScript::hold(platform::vk_rcontrol, start, start + c.held);
    // Space is let go at half the time, 60 ms in the first case, so typing that starts then
    // instead of at 120 ms has not waited for every key.
    KeyboardScript::hold(platform::vk_space, start, start + c.held / 2);
    std::uint64_t first_call_at = 0;
    KeyboardScript::set_call_cost([&](std::size_t call) {
      if (call == 0) first_call_at = static_cast<std::uint64_t>((clock->now() - start) / 1ms);
      return 0ms;
    });
    EXPECT_EQ(deliver("a\nb"), InsertionOutcome::inserted()) << c.name;
    EXPECT_GE(first_call_at, c.starts_at) << c.name;
    // The 8 ms leave room for the interval at which the keys are looked at.
    EXPECT_LT(first_call_at, c.starts_at + 8) << c.name;
    ASSERT_FALSE(KeyboardScript::calls().empty());
    // Records 0 and 1 press and release the a, so record 2 is the press of Enter.
    EXPECT_EQ(KeyboardScript::calls()[0][2].vk, platform::vk_return) << c.name;
    EXPECT_EQ(typed(), "a\r\nb") << c.name;
  }
}

// Of the 10 records for five letters, 3 are accepted: h down, h up, e down. The e is left pressed,
// so one more call sends just its release. The remaining letters are not tried again; the full
// text goes to the clipboard.
TEST_F(DeliveryTest, AnOddAnswerSendsTheMissingKeyUp) {
  KeyboardScript::set_acceptance([](std::size_t call, std::uint32_t sent) { return call == 0 ? 3u : sent; });
  LogCapture log(LogCapture::Levels::every_level);
  EXPECT_EQ(deliver("hello"), InsertionOutcome::partial_copied());
  EXPECT_TRUE(log.contains("insertion keyboard delivery incomplete planned_events=10 result=Odd { accepted: 3 }"));
  ASSERT_EQ(call_sizes(), (std::vector<std::size_t>{10, 1}));
  EXPECT_TRUE(KeyboardScript::calls()[1][0].key_up);
  EXPECT_EQ(KeyboardScript::calls()[1][0].unicode, u'e');
  EXPECT_TRUE(KeyboardScript::keys_down().empty()) << "no key stays down in the target";
  EXPECT_EQ(clipboard(), "hello");

  KeyboardScript::reset();
  test_desk::set_window_text(editor, u"");
  test_desk::set_focus(editor);
  // Only the press of h is accepted, and the call that should release it is refused as well, which
  // is what gets logged.
  KeyboardScript::set_acceptance(
      [](std::size_t call, std::uint32_t sent) { return call == 0 ? 1u : (call == 1 ? 0u : sent); });
  (void)deliver("hi");
  EXPECT_TRUE(log.contains("insertion key release failed"));
}

}  // namespace
}  // namespace murmia::delivery::testing
