// Whole deliveries as the user meets them: what reaches the editor, what is on the clipboard, the front-end
// event and the notification of each outcome.
#include <gtest/gtest.h>

#include <thread>

#include "app/delivery/clipboard.h"
#include "delivery_fixture.h"

namespace murmia::session::testing {
namespace {

using R = InsertionFailureReason;

// The first notification's text, once every thread the outcomes started has ended.
std::string toast_body() {
  EXPECT_TRUE(platform::probes::wait_for_spawned_threads(platform::probes::hang_guard));
  const auto shown = platform::sim::Toasts::shown();
  return shown.empty() ? "<none>" : shown.front().body;
}

TEST_F(DeliveryTest, RussianTextArrivesExactlyWhateverTheLayout) {
  Keyboard::set_layout(Keyboard::Layout::russian);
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

TEST_F(DeliveryTest, FocusMovingAfterTheFirstChunkCopiesTheWholeTranscript) {
  const auto other_field = Desktop::create_window({"", "Edit", true, editor_pid, editor_tid, editor});
  Keyboard::on_call([&](std::size_t call) {
    if (call == 0) Desktop::set_focus(other_field);
  });
  const std::string text(700, 'w');
  EXPECT_EQ(deliver(text), InsertionOutcome::partial_copied());
  EXPECT_EQ(typed(), std::string(512, 'w'));
  EXPECT_EQ(clipboard(), text);
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"partial\""}));
  EXPECT_EQ(toast_body(), "Insert interrupted. Some text may already be in the field. Full transcript copied.");
}

TEST_F(DeliveryTest, AnotherWindowInFrontCopiesWithItsReason) {
  EXPECT_EQ(deliver_after("hello", [this] { switch_away(); }), InsertionOutcome::copied(R::UserSwitched));
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(clipboard(), "hello");
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"copied\""}));
  EXPECT_EQ(toast_body(), "A different window is active. Text copied. Paste it manually.");
  EXPECT_EQ(platform::sim::Toasts::shown().front().title, "Murmia");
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
    platform::sim::Toasts::reset();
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

TEST_F(DeliveryTest, ABusyClipboardIsFailedNeverShownAsCopied) {
  Clipboard::set_content(platform::cf_unicode_text, {'o', 0, 'l', 0, 'd', 0, 0, 0});
  Clipboard::hold_until(clock->now() + 250ms);
  EXPECT_EQ(deliver_after("hello", [this] { switch_away(); }), InsertionOutcome::failed());
  EXPECT_EQ(clipboard(), "old");
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"TextInsertionFailed\""}));
  EXPECT_EQ(toast_body(), "Couldn't deliver the full transcript. Open History to copy it.");
  EXPECT_EQ(Clipboard::open_attempts(), 20u);
  EXPECT_FALSE(marked(editor));
}

TEST_F(DeliveryTest, ACancelBeforeTheFirstChunkLeavesEverythingAlone) {
  Clipboard::set_content(0xC001, {1, 2, 3});
  const auto start = clock->now();
  Keyboard::hold(platform::vk_space, start, start + 10'000ms);
  at(100ms, [this] { ctx->dictation().advance_session_generation(); });
  const std::uint64_t generation = ctx->dictation().session_generation();
  captured = capture_insertion_target({}, generation);
  EXPECT_EQ(deliver_captured("hello", {}, generation), InsertionOutcome::cancelled_before_delivery());
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(Clipboard::content().size(), 1u);
  EXPECT_EQ(insert_events(), (std::vector<std::string>{std::string("{\"recordingId\":\"") + recording_id +
                                                       "\",\"status\":\"cancelled_before_delivery\"}"}));
  EXPECT_FALSE(toast_attempted());
}

TEST_F(DeliveryTest, ClipboardModeAndEmptyTranscripts) {
  ctx->settings().lock()->insertion_mode = "clipboard";
  LogCapture log(LogCapture::Levels::every_level);
  EXPECT_EQ(deliver(""), InsertionOutcome::copied(R::ClipboardMode));
  EXPECT_EQ(clipboard(), "");
  EXPECT_EQ(Clipboard::content().at(platform::cf_unicode_text).size(), 2u) << "a single zero unit";
  EXPECT_FALSE(log.contains("insertion target decision")) << "no window inspected";
  EXPECT_FALSE(marked(editor));
  EXPECT_EQ(toast_body(), "Text copied. Paste it yourself.");

  ctx->settings().lock()->insertion_mode = "unicode";
  events->clear();
  platform::sim::Toasts::reset();
  Clipboard::reset();
  EXPECT_EQ(deliver(""), InsertionOutcome::inserted());
  EXPECT_EQ(clipboard(), "<none>");
  EXPECT_TRUE(insert_events().empty());
  EXPECT_FALSE(toast_attempted());
  EXPECT_FALSE(marked(editor));
}

TEST_F(DeliveryTest, WithNotificationsOffEveryEventIsStillSent) {
  ctx->settings().lock()->notifications = false;
  (void)deliver_after("a", [this] { switch_away(); });
  Keyboard::focus(editor);
  Clipboard::hold_until(clock->now() + 1000ms);
  (void)deliver_after("b", [this] { switch_away(); });
  EXPECT_EQ(insert_events(), (std::vector<std::string>{"\"copied\"", "\"TextInsertionFailed\""}));
  EXPECT_FALSE(toast_attempted());
}

TEST_F(DeliveryTest, ATypedDeliveryLeavesTheClipboardACopyReplacesIt) {
  Clipboard::set_content(0xC001, {1, 2, 3});
  Clipboard::set_content(platform::cf_unicode_text, {'o', 0, 0, 0});
  const auto before = Clipboard::content();
  EXPECT_EQ(deliver("typed"), InsertionOutcome::inserted());
  EXPECT_EQ(Clipboard::content(), before);

  ASSERT_TRUE(write_clipboard_text("emoji \xF0\x9F\x98\x80"));
  EXPECT_EQ(Clipboard::content().size(), 1u) << "only the new text is left";
  EXPECT_EQ(*Clipboard::text(), u"emoji \xD83D\xDE00");
  EXPECT_EQ(Clipboard::live_blocks(), 0u);
}

TEST_F(DeliveryTest, ClipboardFailuresCloseFreeAndSayWhy) {
  struct Case {
    const char* name;
    Desktop::Call call;
    std::uint32_t code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"owner window", Desktop::Call::create_window, 8,
       "Not enough memory resources are available to process this command."},
      {"allocation", Desktop::Call::global_alloc, 8,
       "Not enough memory resources are available to process this command."},
      {"lock", Desktop::Call::global_lock, 5, "clipboard lock failed"},
      {"empty", Desktop::Call::empty_clipboard, 5, "Access is denied."},
      {"set data", Desktop::Call::set_clipboard_data, 1418, "Thread does not have a clipboard open."},
  };
  for (const auto& c : cases) {
    Desktop::fail(c.call, c.code);
    auto written = write_clipboard_text("x");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().kind(), ErrorKind::TextInsertionFailed) << c.name;
    EXPECT_EQ(written.error().detail(), c.detail) << c.name;
    EXPECT_FALSE(Clipboard::is_open()) << c.name;
    EXPECT_EQ(Clipboard::live_blocks(), 0u) << c.name;
  }
  Clipboard::hold_until(clock->now() + 250ms);
  auto armed_now = arm();
  auto busy = write_clipboard_text("x");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().detail(), "clipboard busy");
  EXPECT_GE(elapsed_ms(), 200u);
}

TEST_F(DeliveryTest, TwoDeliveriesNeverInterleave) {
  Keyboard::set_call_cost([](std::size_t) { return 20ms; });
  const std::uint64_t generation = ctx->dictation().session_generation();
  captured = capture_insertion_target({}, generation);
  auto job = [&](char c) {
    DeliveryJob j{app};
    j.target = captured;  // neither removes the mark, so whichever goes second still finds its window
    j.hotkey = "Ctrl+Shift+Space";
    j.insertion_mode = "unicode";
    j.transcript = std::string(1500, c);
    j.recording_id = RecordingId(recording_id);
    j.generation = generation;
    return j;
  };
  const DeliveryJob a = job('a'), b = job('b');
  auto armed_now = arm();
  std::thread other([&] { (void)deliver_transcript(a); });
  (void)deliver_transcript(b);
  clock->leave();  // the other delivery may still need the clock to move
  other.join();
  const std::string text = typed();
  EXPECT_TRUE(text == std::string(1500, 'a') + std::string(1500, 'b') ||
              text == std::string(1500, 'b') + std::string(1500, 'a'));
}

}  // namespace
}  // namespace murmia::session::testing
