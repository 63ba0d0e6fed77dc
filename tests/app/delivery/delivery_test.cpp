// Whole deliveries as the user meets them: what reaches the editor, what is on the clipboard, the front-end
// event and the notification of each outcome.
#include <gtest/gtest.h>

#include <thread>

#include "app/delivery/clipboard.h"
#include "delivery_fixture.h"
#include "platform/testing/desktop_fault_probe.h"

namespace murmia::delivery::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using R = InsertionFailureReason;

// The text goes out as Unicode characters rather than as keys of the layout, so capitals, «ё» and
// the angle quotes need no matching key. A plain insertion sends no front-end event, hence the
// empty list.
TEST_F(DeliveryTest, RussianTextArrivesExactlyWhateverTheLayout) {
  test_desk::set_keyboard_layout(test_desk::Layout::russian);
  const std::string text = "Привет, мир! Ёлка, «кавычки».";
  EXPECT_EQ(deliver(text), InsertionOutcome::inserted());
  EXPECT_EQ(typed(), text);
  EXPECT_TRUE(insert_events().empty());
  EXPECT_FALSE(marked(editor)) << "the window mark is removed after delivery";
  // The layout is real: the comma key itself types "б" there.
  const platform::KeyInput comma[] = {{platform::vk_oem_comma, 0, false}, {platform::vk_oem_comma, 0, true}};
  (void)platform::send_input(comma);
  EXPECT_EQ(typed(), text + "б");
}

// Calls are counted from 0, and the focus moves during call 0. That call carries 1024 records, a
// press and a release for each of 512 characters, and they still land in the editor. The other 188
// of the 700 are never sent, and the clipboard gets all 700, not just the rest.
TEST_F(DeliveryTest, FocusMovingAfterTheFirstChunkCopiesTheWholeTranscript) {
  const auto other_field = test_desk::create_foreign_control(editor, "Edit");
  KeyboardScript::on_call([&](std::size_t call) {
    if (call == 0) test_desk::set_focus(other_field);
  });
  const std::string text(700, 'w');
  EXPECT_EQ(deliver(text), InsertionOutcome::partial_copied());
  EXPECT_EQ(typed(), std::string(512, 'w'));
  EXPECT_EQ(clipboard(), text);
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"partial\""}));
  EXPECT_EQ(toast_body(), "Insert interrupted. Some text may already be in the field. Full transcript copied.");
}

// The switch happens between the capture of the target and the delivery, so not one character is
// typed and the outcome is a plain copy with its reason rather than a partial one.
TEST_F(DeliveryTest, AnotherWindowInFrontCopiesWithItsReason) {
  EXPECT_EQ(deliver_after("hello", [this] { switch_away(); }), InsertionOutcome::copied(R::UserSwitched));
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(clipboard(), "hello");
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"copied\""}));
  EXPECT_EQ(toast_body(), "A different window is active. Text copied. Paste it manually.");
  EXPECT_EQ(Notifications::shown().front().title, "Murmia");
}

TEST_F(DeliveryTest, ACancelBeforeTheFirstChunkLeavesEverythingAlone) {
  ASSERT_TRUE(test_desk::copy_clipboard_formats({{0xC001, {1, 2, 3}}}));
  const auto start = clock->now();
  // The held key keeps the delivery in its wait for the shortcut's keys, which lasts up to 300 ms.
  // The alarm at 100 ms therefore falls before the first chunk; with no key held, the text would
  // be typed before the cancel came.
  KeyboardScript::hold(platform::vk_space, start, start + 10'000ms);
  at(100ms, [this] { ctx->dictation().advance_session_generation(); });
  // Read before the alarm runs, so the delivery carries the generation that the advance at 100 ms
  // makes stale.
  const std::uint64_t generation = ctx->dictation().session_generation();
  captured = capture_insertion_target({}, generation);
  EXPECT_EQ(deliver_captured("hello", {}, generation), InsertionOutcome::cancelled_before_delivery());
  EXPECT_EQ(typed(), "");
  // The one private format put there at the start is still the only one, so the clipboard was
  // neither emptied nor given the text.
  EXPECT_EQ(test_desk::clipboard_formats().size(), 1u);
  EXPECT_EQ(insert_events(),
            (std::vector<std::string>{std::string("{\"recordingId\":\"") + session::testing::recording_id +
                                      "\",\"status\":\"cancelled_before_delivery\"}"}));
  EXPECT_FALSE(toast_attempted());
}

// An empty transcript is still a copy in clipboard mode and replaces what was there, while in
// unicode mode it counts as inserted and touches nothing.
TEST_F(DeliveryTest, ClipboardModeAndEmptyTranscripts) {
  ctx->settings().lock()->insertion_mode = "clipboard";
  LogCapture log(LogCapture::Levels::every_level);
  EXPECT_EQ(deliver(""), InsertionOutcome::copied(R::ClipboardMode));
  EXPECT_EQ(clipboard(), "");
  EXPECT_EQ(test_desk::clipboard_formats().at(platform::cf_unicode_text).size(), 2u) << "a single zero unit";
  EXPECT_FALSE(log.contains("insertion target decision")) << "no window inspected";
  EXPECT_FALSE(marked(editor));
  EXPECT_EQ(toast_body(), "Text copied. Paste it yourself.");

  ctx->settings().lock()->insertion_mode = "unicode";
  events->clear();
  Notifications::reset();
  // The first half left an empty text on the clipboard. Without this step a needless second write
  // of an empty text would look the same as no write.
  ASSERT_TRUE(test_desk::copy_clipboard_formats({}));  // another program empties it
  EXPECT_EQ(deliver(""), InsertionOutcome::inserted());
  EXPECT_EQ(clipboard(), "<none>");
  EXPECT_TRUE(insert_events().empty());
  EXPECT_FALSE(toast_attempted());
  EXPECT_FALSE(marked(editor));
}

TEST_F(DeliveryTest, WithNotificationsOffEveryEventIsStillSent) {
  ctx->settings().lock()->notifications = false;
  (void)deliver_after("a", [this] { switch_away(); });
  // The first delivery ended with another window in front; the editor needs the focus again before
  // the next capture can take it as the target.
  test_desk::set_focus(editor);
  // The hold outlasts the retries for opening the clipboard, so the second delivery fails where
  // the first one copied.
  test_desk::hold_clipboard_until(clock->now() + 1000ms);
  (void)deliver_after("b", [this] { switch_away(); });
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"copied\"", "\"TextInsertionFailed\""}));
  EXPECT_FALSE(toast_attempted());
}

TEST_F(DeliveryTest, ABusyClipboardIsFailedNeverShownAsCopied) {
  // The bytes are UTF-16 with the low byte first: three characters and a closing zero unit, which
  // read back as "old".
  ASSERT_TRUE(test_desk::copy_clipboard_formats({{platform::cf_unicode_text, {'o', 0, 'l', 0, 'd', 0, 0, 0}}}));
  // A hold of 250 ms is longer than the 20 attempts take together, so each of them finds the
  // clipboard busy and the old text survives.
  test_desk::hold_clipboard_until(clock->now() + 250ms);
  EXPECT_EQ(deliver_after("hello", [this] { switch_away(); }), InsertionOutcome::failed());
  EXPECT_EQ(clipboard(), "old");
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"TextInsertionFailed\""}));
  EXPECT_EQ(toast_body(), "Couldn't deliver the full transcript. Open History to copy it.");
  EXPECT_EQ(platform::probes::clipboard_open_attempts(), 20u);
  EXPECT_FALSE(marked(editor));
}

TEST_F(DeliveryTest, ATypedDeliveryLeavesTheClipboardACopyReplacesIt) {
  // Two formats, one of them not text, show that typing leaves the whole clipboard as it was and
  // that a copy later removes both.
  ASSERT_TRUE(test_desk::copy_clipboard_formats({{0xC001, {1, 2, 3}}, {platform::cf_unicode_text, {'o', 0, 0, 0}}}));
  const auto before = test_desk::clipboard_formats();
  EXPECT_EQ(deliver("typed"), InsertionOutcome::inserted());
  EXPECT_EQ(test_desk::clipboard_formats(), before);

  ASSERT_TRUE(write_clipboard_text("emoji \xF0\x9F\x98\x80"));
  EXPECT_EQ(test_desk::clipboard_formats().size(), 1u) << "only the new text is left";
  // The four UTF-8 bytes of the emoji become one surrogate pair, D83D DE00.
  EXPECT_EQ(*test_desk::clipboard_text(), u"emoji \xD83D\xDE00");
  // A block that SetClipboardData accepts belongs to the system from then on, so nothing may be
  // left for the writer to free.
  EXPECT_EQ(platform::probes::live_clipboard_blocks(), 0u);
}

// Each case makes one step of the write fail. The error's detail is the system's message for the
// code, except for the lock, which has a text of its own.
TEST_F(DeliveryTest, ClipboardFailuresCloseFreeAndSayWhy) {
  struct Case {
    const char* name;
    platform::probes::DesktopCall call;
    std::uint32_t code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"owner window", platform::probes::DesktopCall::create_message_window, 8,
       "Not enough memory resources are available to process this command."},
      {"allocation", platform::probes::DesktopCall::global_alloc, 8,
       "Not enough memory resources are available to process this command."},
      {"lock", platform::probes::DesktopCall::global_lock, 5, "clipboard lock failed"},
      {"empty", platform::probes::DesktopCall::empty_clipboard, 5, "Access is denied."},
      {"set data", platform::probes::DesktopCall::set_clipboard_data, 1418, "Thread does not have a clipboard open."},
  };
  for (const auto& c : cases) {
    platform::probes::fail_desktop_call(c.call, c.code);
    auto written = write_clipboard_text("x");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().kind(), ErrorKind::TextInsertionFailed) << c.name;
    EXPECT_EQ(written.error().detail(), c.detail) << c.name;
    // Whichever step failed, the clipboard must be closed again, or other programs could not open
    // it, and the memory block must be freed as long as the system has not taken it.
    EXPECT_FALSE(platform::probes::clipboard_open()) << c.name;
    EXPECT_EQ(platform::probes::live_clipboard_blocks(), 0u) << c.name;
  }
  test_desk::hold_clipboard_until(clock->now() + 250ms);
  // The write is called directly here, and its pauses between attempts need a clock that moves;
  // the guard has to live until the call returns.
  auto armed_now = arm();
  auto busy = write_clipboard_text("x");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().detail(), "clipboard busy");
  EXPECT_GE(elapsed_ms(), 200u);
}

TEST_F(DeliveryTest, TwoDeliveriesNeverInterleave) {
  // Each call takes 20 ms of clock time, and 1500 characters need more than one call, so there are
  // gaps in which the other delivery could slip in.
  KeyboardScript::set_call_cost([](std::size_t) { return 20ms; });
  const std::uint64_t generation = ctx->dictation().session_generation();
  captured = capture_insertion_target({}, generation);
  auto job = [&](char c) {
    DeliveryJob j{app};
    j.target = captured;  // neither removes the mark, so whichever goes second still finds its window
    j.hotkey = "Ctrl+Shift+Space";
    j.insertion_mode = "unicode";
    j.transcript = std::string(1500, c);
    j.recording_id = RecordingId(session::testing::recording_id);
    j.generation = generation;
    return j;
  };
  // Both jobs are built before the second thread starts, so the shared capture is read on this
  // thread alone.
  const DeliveryJob a = job('a'), b = job('b');
  auto armed_now = arm();
  std::thread other([&] { (void)deliver_transcript(a); });
  (void)deliver_transcript(b);
  clock->leave();  // the other delivery may still need the clock to move
  other.join();
  const std::string text = typed();
  // Which delivery goes first is up to the scheduler, so both orders are right; a single chunk out
  // of place matches neither.
  EXPECT_TRUE(text == std::string(1500, 'a') + std::string(1500, 'b') ||
              text == std::string(1500, 'b') + std::string(1500, 'a'));
}

}  // namespace
}  // namespace murmia::delivery::testing
