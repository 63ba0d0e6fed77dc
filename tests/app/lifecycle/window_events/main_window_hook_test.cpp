// The main window's close request and message hook, driven as the desktop delivers messages: posted or sent to
// the window, through the subclass chain to the framework's procedure and its close request.
#include "app/lifecycle/window_events/main_window_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/deferred_exit.h"
#include "app/lifecycle/lifecycle_journal.h"
#include "app/lifecycle/main_window.h"
#include "main_window_hook_fixture.h"
#include "platform/testing/window_probe.h"
#include "support/clock_scope.h"

namespace murmia::lifecycle {
namespace {

using namespace std::chrono_literals;
using platform::probes::Windows;
using session::ExitRequest;
using testing::journal_events;
using testing::journal_events_since;
using testing::MainWindowHookTest;
using testing::message_record;
using testing::only_messages;
using testing::only_named;

// Goes through four set-ups: the owning thread, a foreign thread, a window without a native
// handle, and no main window. The middle two must still leave the close request handled, because
// that is a listener on the window and does not depend on the message hook.
TEST_F(MainWindowHookTest, InstallingRecordsTheHookAndOnlyTheOwningThreadMayInstallIt) {
  auto mark = journal_events().size();
  const auto handle = install();
  EXPECT_EQ(journal_events_since(mark),
            std::vector<std::string>{R"({"name":"native_window_hook_installed","succeeded":true})"});
  EXPECT_EQ(Windows::subclass_count(handle), 1u);

  // From a thread that does not own the window: nothing is installed, and the close handling still works.
  auto other = platform::create_webview_window(app, "main", "Murmia");
  // The new window takes over the label main, so the next install works on this one and not on the
  // fixture's window.
  mark = journal_events().size();
  // Windows lets a window be subclassed only from the thread that owns it. The join comes at once,
  // so the record is written before it is read.
  std::thread([&] { install_main_window_hook(app); }).join();
  EXPECT_EQ(journal_events_since(mark),
            std::vector<std::string>{R"({"name":"native_window_hook_installed","succeeded":false})"});
  EXPECT_EQ(Windows::subclass_count(*other.hwnd()), 0u);
  // Posting merely queues the message; the drain on this thread delivers it. With no hook in
  // place, the hiding that follows is the listener's work.
  ASSERT_TRUE(platform::post_message(*other.hwnd(), platform::wm::close, 0, 0));
  loop.drain();
  EXPECT_TRUE(platform::is_window(*other.hwnd())) << "the close was prevented";
  EXPECT_FALSE(Windows::state(*other.hwnd()).visible);

  // Without the native handle: nothing is installed either, and the listener is still registered.
  auto third = platform::create_webview_window(app, "main", "Murmia");
  // The handle is taken before its lookup is made to fail, since the checks below still need it.
  const auto third_handle = *third.hwnd();
  Windows::fail(third_handle, "hwnd", "no native handle");
  mark = journal_events().size();
  install_main_window_hook(app);
  // Lifts the scripted failure before the close is posted, so that just the install ran without a
  // handle.
  Windows::reset();
  EXPECT_EQ(journal_events_since(mark),
            std::vector<std::string>{R"({"name":"native_window_hook_installed","succeeded":false})"});
  EXPECT_EQ(Windows::subclass_count(third_handle), 0u);
  ASSERT_TRUE(platform::post_message(third_handle, platform::wm::close, 0, 0));
  loop.drain();
  EXPECT_TRUE(platform::is_window(third_handle));

  // Without a main window: no hook, no record.
  ASSERT_TRUE(platform::destroy_window(third_handle));
  // The two earlier windows still exist, but the one that last held the label is gone, and that is
  // enough for the install to find no main window.
  mark = journal_events().size();
  install_main_window_hook(app);
  EXPECT_TRUE(journal_events_since(mark).empty());
}

// With the tray setting on, a close ends in a hidden window and no exit request. The list of
// records is compared whole, so it also fixes the order: the hook sees the message first, then the
// listener decides, then the window is hidden.
TEST_F(MainWindowHookTest, CloseToTrayHidesTheWindowAndTheProgramGoesOn) {
  set_close_to_tray(true);
  const auto handle = install();
  const auto mark = journal_events().size();

  ASSERT_TRUE(platform::post_message(handle, platform::wm::close, 0, 0));
  loop.drain();

  EXPECT_EQ(journal_events_since(mark), (std::vector<std::string>{
                                            message_record("close", 0, true, false),
                                            R"({"name":"main_window_close_decision","close_to_tray":true})",
                                            R"({"name":"main_window_hidden"})",
                                            R"({"name":"main_window_hide_result","hidden":true,"taskbar_hidden":true})",
                                        }));
  EXPECT_TRUE(platform::is_window(handle));
  EXPECT_FALSE(Windows::state(handle).visible);
  // The taskbar button goes as well, otherwise a window in the tray would still be listed among
  // the open ones.
  EXPECT_TRUE(Windows::state(handle).skip_taskbar);
  EXPECT_EQ(ctx->exit().exit_request().kind, ExitRequest::none);
  EXPECT_FALSE(loop.quit_code().has_value());
}

// With the tray setting off, a close starts the shutdown and leaves the window alone. A second
// close is recorded in full, with its own decision and exit intent, but must not start a second
// shutdown.
TEST_F(MainWindowHookTest, CloseWithoutTrayBeginsOneCoordinatedExit) {
  set_close_to_tray(false);
  const auto handle = install();
  const auto mark = journal_events().size();
  // The count covers the whole journal, earlier tests included, so the check at the end is for one
  // more than this and not for one.
  const auto started = session::testing::journal_count("shutdown_started");

  ASSERT_TRUE(platform::post_message(handle, platform::wm::close, 0, 0));
  loop.drain();
  // The request is already set when the drain returns, before the loop has been asked to quit.
  EXPECT_EQ(ctx->exit().exit_request().kind, ExitRequest::exit);
  EXPECT_EQ(ctx->exit().exit_request().code, 0);
  // A second close while the exit is under way (the loop is asked to end, the process has not): journalled
  // again, nothing more begins. It comes once the shutdown thread has handed the exit to the main thread, so that
  // thread's records cannot make the hook's records busy.
  ASSERT_TRUE(pump_until_quit());
  // This time the close comes as a system command. The window's default handling turns it into a
  // close message, which is why one post leaves both a system_close and a close record.
  ASSERT_TRUE(platform::post_message(handle, platform::wm::sys_command, platform::sc::close, 0));
  loop.drain();
  // The quit code is set already, so this confirms that the second close did not take it back.
  ASSERT_TRUE(pump_until_quit());
  EXPECT_EQ(loop.quit_code(), 0);

  // The shutdown thread's own records may come in between.
  EXPECT_EQ(
      only_named(journal_events_since(mark), {"native_window_message", "main_window_close_decision", "exit_intent"}),
      (std::vector<std::string>{
          message_record("close", 0, true, false),
          R"({"name":"main_window_close_decision","close_to_tray":false})",
          R"({"name":"exit_intent","reason":"main_window_close"})",
          message_record("system_close", 0, true, false),
          message_record("close", 0, true, false),
          R"({"name":"main_window_close_decision","close_to_tray":false})",
          R"({"name":"exit_intent","reason":"main_window_close"})",
      }));
  // Two exit intents were recorded, yet one shutdown began: the repeated request joined the exit
  // under way.
  EXPECT_EQ(session::testing::journal_count("shutdown_started"), started + 1);
  EXPECT_TRUE(platform::is_window(handle)) << "the close itself destroys nothing";
  // The window is not hidden on this path either; hiding belongs to the tray setting.
  EXPECT_TRUE(Windows::state(handle).visible);
}

// Each row sends one message and compares the message records it leaves. The table covers five of
// the recorded kinds; the sixth, non_client_destroy, has its own test below because the hook
// removes itself on it.
TEST_F(MainWindowHookTest, TheSixMessagesAreRecordedAsDelivered) {
  // A posted message waits in the queue for the loop, a sent one runs the window procedure before
  // the call returns. One sent from another thread is the case in which the recorded send_flags
  // are not zero.
  enum class Delivery { posted, sent, sent_from_other_thread };
  struct Case {
    const char* name;
    platform::Msg msg;
    platform::WParam wparam;
    Delivery delivery;
    bool foreground;
    std::vector<std::string> records;
  };
  using platform::sc::close;
  namespace wm = platform::wm;
  // Windows uses the low four bits of a system command for itself, so they have to be masked off
  // before comparing: 0xF063 & 0xFFF0 is 0xF060, the close command. The minimise and maximise rows
  // show that other system commands leave no record. For end_session, a wparam of 1 gives
  // session_ending true and 0 gives false.
  const Case cases[] = {
      {"system close",
       wm::sys_command,
       close,
       Delivery::posted,
       true,
       {message_record("system_close", 0, true, false), message_record("close", 0, true, false)}},
      {"system close, low bits set",
       wm::sys_command,
       0xF063,
       Delivery::posted,
       true,
       {message_record("system_close", 0, true, false), message_record("close", 0, true, false)}},
      {"minimise is not recorded", wm::sys_command, platform::sc::minimize, Delivery::posted, true, {}},
      {"maximise is not recorded", wm::sys_command, platform::sc::maximize, Delivery::posted, true, {}},
      {"close, not in front", wm::close, 0, Delivery::posted, false, {message_record("close", 0, false, false)}},
      {"query end session",
       wm::query_end_session,
       0,
       Delivery::sent,
       true,
       {message_record("query_end_session", 0, true, false)}},
      {"query end session from another thread",
       wm::query_end_session,
       0,
       Delivery::sent_from_other_thread,
       false,
       {message_record("query_end_session", platform::ismex::send, false, false)}},
      {"session really ends", wm::end_session, 1, Delivery::sent, true, {message_record("end_session", 0, true, true)}},
      {"session goes on", wm::end_session, 0, Delivery::sent, true, {message_record("end_session", 0, true, false)}},
      {"destroy", wm::destroy, 0, Delivery::sent, false, {message_record("destroy", 0, false, false)}},
      {"an unlisted message", 0x0005, 0, Delivery::posted, true, {}},
  };
  // With the setting off, the first close row would begin a real shutdown in the middle of the
  // table.
  set_close_to_tray(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same window serves every row. Installing again also makes it visible and focused, which
    // undoes the hiding left by a close row.
    const auto handle = install();
    // Must follow install(), which puts the window in front. A handle of 0 means that no window is
    // in front.
    Windows::set_foreground(c.foreground ? handle : 0);
    const auto mark = journal_events().size();
    switch (c.delivery) {
      case Delivery::posted:
        ASSERT_TRUE(platform::post_message(handle, c.msg, c.wparam, 0));
        loop.drain();
        break;
      case Delivery::sent:
        (void)platform::send_message(handle, c.msg, c.wparam, 0);
        break;
      case Delivery::sent_from_other_thread:
        // The loop is passed along because a message sent from another thread is handled on the
        // thread that owns the window.
        EXPECT_EQ(Windows::send_from_other_thread(loop, handle, c.msg, c.wparam, 0), 1) << "the window's own answer";
        break;
    }
    // The close rows also leave decision and hide records, which are filtered out here.
    EXPECT_EQ(only_messages(journal_events_since(mark)), c.records);
    // Takes the hook off before the next row puts it on. The removal has to succeed, so it also
    // proves that none of these messages, destroy included, made the hook remove itself.
    ASSERT_TRUE(platform::remove_window_subclass(handle, main_window_subclass_proc, main_window_subclass_id));
  }
}

// The hook watches and passes messages on. A 1 to the session query lets the session end, so an
// answer lost in the hook would hold up a log-off; the unlisted message keeps its 0.
TEST_F(MainWindowHookTest, TheWindowsAnswersPassUnchanged) {
  const auto handle = install();
  EXPECT_EQ(platform::send_message(handle, platform::wm::query_end_session, 0, 0), 1);
  EXPECT_EQ(platform::send_message(handle, 0x0005, 0, 0), 0);
}

// The first half sends the last message by hand, so the window itself survives and can show what
// happens afterwards. The second half destroys a window for real.
TEST_F(MainWindowHookTest, NothingIsRecordedAfterTheLastMessageOfTheWindow) {
  set_close_to_tray(true);
  const auto handle = install();
  const auto mark = journal_events().size();
  (void)platform::send_message(handle, platform::wm::nc_destroy, 0, 0);
  EXPECT_EQ(Windows::subclass_count(handle), 0u) << "the hook removed itself";
  // The post succeeds because the window is still there, and its close request is still handled;
  // what is missing is the hook's record of it.
  ASSERT_TRUE(platform::post_message(handle, platform::wm::close, 0, 0));
  loop.drain();
  EXPECT_EQ(only_messages(journal_events_since(mark)),
            std::vector<std::string>{message_record("non_client_destroy", 0, true, false)});

  // A real destroy: both destroy messages once, then nothing.
  auto again = platform::create_webview_window(app, "main", "Murmia");
  // A new window is needed, since the first one has lost its hook. Creating it under the same
  // label makes it the one that install finds.
  const auto second = install(again);
  const auto mark2 = journal_events().size();
  ASSERT_TRUE(platform::destroy_window(second));
  EXPECT_EQ(only_messages(journal_events_since(mark2)),
            (std::vector<std::string>{message_record("destroy", 0, true, false),
                                      message_record("non_client_destroy", 0, true, false)}));
  // A destroyed window takes no more messages, so the post itself fails.
  EXPECT_FALSE(platform::post_message(second, platform::wm::close, 0, 0));
}

// Holds the journal's lock on one thread: its record waits inside the writer (at the time stamp) until released.
class HoldingClock final : public platform::Clock {
 public:
  // One hold per arming. While this is false the clock behaves like the real one, so records
  // written during set-up pass through.
  std::atomic<bool> armed{false};
  // The first promise tells the test that the holder is inside the writer, the second lets it go.
  // A promise can be set once, so an instance of this clock can hold once.
  std::promise<void> entered, release;
  platform::Instant now() override { return real_.now(); }
  platform::SystemTime system_now() override {
    // The exchange tests and clears the flag in one step, so of several threads asking for the
    // time, one is held and the others go on.
    if (armed.exchange(false)) {
      entered.set_value();
      release.get_future().wait();
    }
    return real_.system_now();
  }
  void sleep_until(platform::Instant at) override { real_.sleep_until(at); }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, platform::Instant deadline,
                  const std::function<bool()>& ready) override {
    return real_.wait_until(cv, lock, deadline, ready);
  }

 private:
  platform::RealClock real_;
};

// The hook must not wait for the journal. Here another thread holds the journal's lock while the
// close is delivered, and the thread is let go only later in the handling of that same close. If
// the hook waited for the lock, the release would never be reached and the test would hang.
TEST_F(MainWindowHookTest, ABusyJournalLosesOnlyTheMessagesRecord) {
  set_close_to_tray(true);
  murmia::testing::ClockScope<HoldingClock> clock;
  // install() is not used, because the listener below has to be registered before the hook's own.
  const auto handle = *window.hwnd();
  Windows::set_state(handle, {.visible = true, .focused = true});
  // Runs before the close handler (listeners run in registration order) and lets the holder go, so the handler's
  // waiting records can be written.
  std::thread holder;
  window.on_window_event([&](const platform::WindowEvent& e) {
    // The release may happen once, so other window events must not reach it.
    if (e.kind != platform::WindowEvent::Kind::close_requested) return;
    clock->release.set_value();
    // Waiting for the holder to finish puts its ready record in the journal before the close
    // handler writes the first of its own.
    holder.join();
  });
  install_main_window_hook(app);
  const auto mark = journal_events().size();

  // Armed after the hook is installed, so the record held up is the holder's and not the one the
  // install writes.
  clock->armed = true;
  holder = std::thread([] { journal::journal_record(journal::events::Ready{}); });
  // Without this wait the close could arrive before the lock is taken, and the hook would then
  // record it as usual.
  clock->entered.get_future().wait();
  ASSERT_TRUE(platform::post_message(handle, platform::wm::close, 0, 0));
  loop.drain();

  // The list starts with the holder's record and has no record of the close message. The decision
  // and hide records are there, so the message was handled in full and lost nothing but its own
  // line.
  EXPECT_EQ(journal_events_since(mark), (std::vector<std::string>{
                                            R"({"name":"ready"})",
                                            R"({"name":"main_window_close_decision","close_to_tray":true})",
                                            R"({"name":"main_window_hidden"})",
                                            R"({"name":"main_window_hide_result","hidden":true,"taskbar_hidden":true})",
                                        }));
  EXPECT_FALSE(Windows::state(handle).visible);
}

}  // namespace
}  // namespace murmia::lifecycle
