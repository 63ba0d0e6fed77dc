// Toasts over the scripted notification service: the caller never waits, a refusal costs one warning, and an
// activation brings the main window forward on the main thread.
#include "app/notify/system_toast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lifecycle/lifecycle_journal.h"
#include "app/lifecycle/main_window.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/test_switch.h"
#include "platform/testing/event_probe.h"
#include "platform/testing/notification_probe.h"
#include "platform/testing/thread_probe.h"
#include "platform/testing/window_probe.h"
#include "platform/thread.h"
#include "support/log_capture.h"

namespace murmia::notify {
namespace {

using namespace std::chrono_literals;
using lifecycle::testing::journal_events;
using lifecycle::testing::journal_events_since;
using platform::probes::Windows;
using platform::probes::Notifications;

class SystemToastTest : public ::testing::Test {
 protected:
  // The window exists by now, as members are built before this body. It starts hidden to the tray,
  // so any toast that brings it forward shows in its state.
  SystemToastTest() {
    (void)journal_events();
    Notifications::reset();
    Windows::set_state(handle, {.visible = false, .skip_taskbar = true});
  }
  ~SystemToastTest() override {
    Notifications::reset();
    Windows::reset();
    platform::destroy_window(handle);
  }

  // The program's own window stands for its page, as under the test switch: elsewhere on Windows a page is shown
  // in the browser's window, which these tests have none of.
  static platform::AppHandle test_switch_app(platform::MainLoop& loop) {
    // The switch has to be set before the app is created. As a static function this can run while
    // the members are still being built, before app exists.
    platform::set_test_config({});
    return platform::AppHandle::create(loop);
  }

  std::size_t navigations() const { return events->named(lifecycle::navigate_event).size(); }
  // Runs the main loop until `done` or a few seconds passed.
  bool pump_until(const std::function<bool()>& done) { return loop.pump_until(done, platform::sys_clock().now() + 5s); }

  platform::MainLoop loop;
  platform::AppHandle app = test_switch_app(loop);
  std::shared_ptr<platform::probes::EventLog> events = platform::probes::EventLog::attach(app);
  // Only the handle is kept. The window object is a temporary, and the native window stays until
  // the destructor destroys it.
  platform::Hwnd handle = *platform::create_webview_window(app, "main", "Murmia").hwnd();
};

// The refusal happens on the toast's own thread, after the caller already has its success, so the
// log is the only place where it appears.
TEST_F(SystemToastTest, ARefusedToastCostsOneWarningAndTheCallerSucceeds) {
  murmia::testing::LogCapture log;
  Notifications::fail_next_show("the notification platform is unavailable");
  ASSERT_TRUE(show_system_toast(app, "Murmia", "Transcription failed").has_value());
  // A refused toast counts here as well, although it is missing from shown() below.
  ASSERT_TRUE(Notifications::wait_for(1));
  ASSERT_TRUE(pump_until([&] { return !log.records().empty(); }));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "murmia_lib::notify");
  EXPECT_EQ(records[0].message, "system toast failed");
  EXPECT_EQ(records[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"error", "the notification platform is unavailable"}}));
  EXPECT_TRUE(Notifications::shown().empty());
  // Runs whatever was queued, so the two checks after it would notice a refused toast that still
  // brought the window forward.
  loop.drain();
  EXPECT_FALSE(Windows::state(handle).visible);
  EXPECT_EQ(navigations(), 0u);
}

// A page may ask for any title and body: the desktop gets them whole, the log only their first bytes and length.
TEST_F(SystemToastTest, AHugeTitleAndBodyAreCutInTheLog) {
  murmia::testing::LogCapture log;
  const std::string title(100'000, 't');
  // 7 * 1024 * 1024 is 7340032, the length the log must report below.
  const std::string body(7 * 1024 * 1024, 'b');
  ASSERT_TRUE(show_system_toast(app, title, body).has_value());
  ASSERT_TRUE(Notifications::wait_for(1));
  // The log line may come a little later than the toast itself, so reaching the service is not
  // enough to wait for.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& r : log.records()) {
      if (r.message == "toast shown") return true;
    }
    return false;
  }));
  ASSERT_EQ(Notifications::shown().size(), 1u);
  // The desktop is handed the whole text; what is kept of it for the test desk is its first bytes only.
  EXPECT_EQ(Notifications::shown()[0].body, body.substr(0, platform::listed_toast_text_bytes));
  for (const auto& r : log.records()) {
    if (r.message != "toast shown") continue;
    ASSERT_EQ(r.fields.size(), 2u);
    // A cut value is its first value_limit bytes followed by a note with the full length: 100000
    // for the title.
    EXPECT_EQ(r.fields[0].second, std::string(log::value_limit, 't') + " [… cut, 100000 bytes in all]");
    EXPECT_EQ(r.fields[1].second, std::string(log::value_limit, 'b') + " [… cut, 7340032 bytes in all]");
  }
  loop.drain();
}

// Follows an activation from the toast's thread to the main loop: the window comes forward, the
// page is sent to the history, and one record is left. The argument carried by the activation
// plays no part.
TEST_F(SystemToastTest, AnActivationBringsTheHiddenMainWindowForward) {
  // The response is scripted before the toast is shown; its thread takes it up as soon as it asks.
  Notifications::respond_next(platform::ToastActivated{"ignored"});
  const auto mark = journal_events().size();
  ASSERT_TRUE(show_system_toast(app, "Murmia", "Text inserted").has_value());
  ASSERT_TRUE(pump_until([&] { return navigations() == 1; }));

  const auto s = Windows::state(handle);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
  EXPECT_FALSE(s.skip_taskbar);
  EXPECT_EQ(events->named(lifecycle::navigate_event)[0].payload, R"("history")");
  EXPECT_EQ(journal_events_since(mark), std::vector<std::string>{R"({"name":"main_window_shown","shown":true})"});
  const auto shown = Notifications::shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Murmia");
  EXPECT_EQ(shown[0].body, "Text inserted");
  EXPECT_EQ(shown[0].app_id, "com.murmia.desktop");
}

// The other three ways a toast can end must leave the window, the navigation and the journal
// untouched.
TEST_F(SystemToastTest, ADismissalOrAClosedChannelChangesNothing) {
  const platform::ToastResponse responses[] = {
      platform::ToastDismissed{platform::ToastDismissed::Reason::user_canceled},
      platform::ToastDismissed{platform::ToastDismissed::Reason::timed_out},
      platform::ToastChannelClosed{},
  };
  const auto mark = journal_events().size();
  // The responses are queued ahead, one for each of the three toasts shown next.
  for (const auto& r : responses) Notifications::respond_next(r);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(show_system_toast(app, "", "").has_value()) << "empty texts pass";
  ASSERT_TRUE(Notifications::wait_for(3));
  // Whatever the threads would queue has been queued once they answered; give them a moment and run it.
  std::this_thread::sleep_for(50ms);
  loop.drain();
  EXPECT_EQ(Notifications::shown().size(), 3u);
  EXPECT_EQ(Notifications::shown()[0].title, "");
  EXPECT_FALSE(Windows::state(handle).visible);
  EXPECT_EQ(navigations(), 0u);
  EXPECT_TRUE(journal_events_since(mark).empty());
}

// Two toasts are held open together. If they shared one thread, the second would not get as far as
// waiting and the check for two would fail.
TEST_F(SystemToastTest, EachToastWaitsOnAThreadOfItsOwn) {
  Notifications::hold_next();
  Notifications::hold_next();
  ASSERT_TRUE(show_system_toast(app, "Murmia", "first").has_value());
  ASSERT_TRUE(show_system_toast(app, "Murmia", "second").has_value());
  ASSERT_TRUE(Notifications::wait_for_waiting(2)) << "both toasts wait at once, neither holds up the other or the caller";

  // Answered out of order on purpose: the toast at index 1 takes effect while the one at index 0
  // is still waiting.
  Notifications::answer(1, platform::ToastActivated{});
  ASSERT_TRUE(pump_until([&] { return navigations() == 1; }));
  EXPECT_TRUE(Windows::state(handle).visible);

  Notifications::answer(0, platform::ToastDismissed{platform::ToastDismissed::Reason::application_hidden});
  ASSERT_TRUE(Notifications::wait_for_waiting(0));
  std::this_thread::sleep_for(50ms);
  loop.drain();
  // Still one: the late dismissal added nothing.
  EXPECT_EQ(navigations(), 1u);
}

// Starting the thread is the part the caller does wait for, so a failure there comes back as the
// result. This differs from a refused toast, which the caller does not learn of.
TEST_F(SystemToastTest, AThreadThatCannotStartIsTheCallersErrorAndNothingIsShown) {
  // 11 is EAGAIN on Linux, and its system text is what the message is searched for below.
  platform::probes::fail_next_spawn(11);
  auto result = show_system_toast(app, "Murmia", "no thread");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::StorageFailed);
  EXPECT_NE(error_kind_message(result.error()).find("Resource temporarily unavailable"), std::string::npos)
      << error_kind_message(result.error());
  // Waits a tenth of a second for a toast that must not come; false means that none did.
  EXPECT_FALSE(Notifications::wait_for(1, 100));
}

// A toast may still be answered while the program is closing. The activation then has no loop to
// run on, and it is dropped without a warning.
TEST_F(SystemToastTest, AnActivationAfterTheLoopEndedIsDropped) {
  // Asked to quit before it runs, the loop returns at once and counts as ended from here on.
  loop.quit(0);
  (void)loop.run();
  Notifications::respond_next(platform::ToastActivated{});
  murmia::testing::LogCapture log;
  ASSERT_TRUE(show_system_toast(app, "Murmia", "late").has_value());
  ASSERT_TRUE(Notifications::wait_for(1));
  // There is no event to wait for when something is dropped, so the thread gets a moment to do
  // what it would do.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Windows::state(handle).visible);
  EXPECT_EQ(navigations(), 0u);
  for (const auto& m : log.messages()) EXPECT_NE(m, "system toast failed");
}

}  // namespace
}  // namespace murmia::notify
