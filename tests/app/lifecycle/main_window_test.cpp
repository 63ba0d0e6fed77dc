// Showing and hiding the main window over the framework's windows, with the records and the event they leave.
#include "app/lifecycle/main_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle_journal.h"
#include "platform/main_loop.h"
#include "platform/test_switch.h"
#include "platform/desktop.h"
#include "platform/testing/event_probe.h"
#include "platform/testing/window_probe.h"

namespace murmia::lifecycle {
namespace {

using platform::probes::Windows;
using platform::probes::WindowState;
using testing::journal_events;
using testing::journal_events_since;

// Event name and JSON payload as navigations() joins them, after the target. The payload is a JSON
// string, so its quotes are part of the text.
const std::string navigate_history = R"(app://navigate "history")";

class MainWindowTest : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so the app already exists when the test
  // switch is set; the windows come later, inside the tests. The journal is asked for first so
  // that it is in place before a record is written, and what it returns is dropped.
  MainWindowTest() {
    (void)journal_events();
    // The program's own window stands for its page, as under the test switch: elsewhere on Windows a page is shown
    // in the browser's window, which these tests have none of.
    platform::set_test_config({});
  }
  ~MainWindowTest() override { Windows::reset(); }

  // Ends a case: its scripted failures and its window go.
  static void close_case(platform::Hwnd handle) {
    // The table tests make a new window labelled main for every row. Ending the old one here
    // leaves the next row a fresh handle with no failure scripted on it.
    Windows::reset();
    platform::destroy_window(handle);
  }

  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (const auto& e : events->named(navigate_event)) out.push_back(e.target + " " + e.name + " " + e.payload);
    return out;
  }

  // Order matters: the app is created over the loop, and the event log is attached to the app.
  // Destruction runs backwards, so the log goes first and the loop last.
  platform::MainLoop loop;
  platform::AppHandle app = platform::AppHandle::create(loop);
  std::shared_ptr<platform::probes::EventLog> events = platform::probes::EventLog::attach(app);
};

// Each row fixes the state before, at most one window operation that fails, and the full state
// expected after. The rows with a failure show that one failed step does not stop the later ones.
// The record's shown flag follows the show step alone: it stays true when the taskbar or
// unminimise step fails.
TEST_F(MainWindowTest, ShowBringsTheWindowForwardWhateverStateItWasIn) {
  struct Case {
    const char* name;
    WindowState before;
    const char* failing_operation;  // or null
    WindowState after;
    const char* record;
  };
  const Case cases[] = {
      {"hidden to the tray",
       {.visible = false, .skip_taskbar = true},
       nullptr,
       {.visible = true, .focused = true},
       R"({"name":"main_window_shown","shown":true})"},
      {"minimised",
       {.visible = true, .minimized = true},
       nullptr,
       {.visible = true, .focused = true},
       R"({"name":"main_window_shown","shown":true})"},
      {"a failing show still focuses",
       {.visible = false, .skip_taskbar = true},
       "show",
       {.visible = false, .focused = true},
       R"({"name":"main_window_shown","shown":false})"},
      {"a failing taskbar step still shows",
       {.visible = false, .skip_taskbar = true},
       "set_skip_taskbar",
       {.visible = true, .skip_taskbar = true, .focused = true},
       R"({"name":"main_window_shown","shown":true})"},
      {"a failing unminimise still shows",
       {.visible = true, .minimized = true},
       "unminimize",
       {.visible = true, .minimized = true, .focused = true},
       R"({"name":"main_window_shown","shown":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = platform::create_webview_window(app, "main", "Murmia");
    const auto handle = *window.hwnd();
    Windows::set_state(handle, c.before);
    // The failure is scripted after the starting state is set, so it meets the operations of
    // show_main_window and not the preparation.
    if (c.failing_operation) Windows::fail(handle, c.failing_operation, "window operation failed");
    // The event log is shared by the rows. Without this, the second row would find two navigations
    // where one is expected.
    events->clear();
    // The journal keeps growing over the tests of a process, so a test notes its length and later
    // compares just the records added after that point.
    const auto mark = journal_events().size();

    show_main_window(app);

    const WindowState s = Windows::state(handle);
    EXPECT_EQ(s.visible, c.after.visible);
    EXPECT_EQ(s.minimized, c.after.minimized);
    EXPECT_EQ(s.skip_taskbar, c.after.skip_taskbar);
    EXPECT_EQ(s.focused, c.after.focused);
    EXPECT_EQ(journal_events_since(mark), std::vector<std::string>{c.record});
    // The navigation is expected in each row, also where the show step failed and the window
    // stayed hidden.
    EXPECT_EQ(navigations(), std::vector<std::string>{"* " + navigate_history});
    close_case(handle);
  }
}

// Showing sends the navigation even when there is no window to bring forward. One navigation after
// both calls means that hiding sent none.
TEST_F(MainWindowTest, WithoutAWindowOnlyTheNavigationIsSent) {
  const auto mark = journal_events().size();
  show_main_window(app);
  hide_main_window(app);
  EXPECT_TRUE(journal_events_since(mark).empty());
  EXPECT_EQ(navigations(), std::vector<std::string>{"* " + navigate_history});

  // A window that was destroyed is no window either.
  auto window = platform::create_webview_window(app, "main", "Murmia");
  // The window object is still in scope here, yet the lookup must come back empty: what counts is
  // the native window, not the object that refers to it.
  ASSERT_TRUE(platform::destroy_window(*window.hwnd()));
  EXPECT_FALSE(get_main_window(app).has_value());
  show_main_window(app);
  EXPECT_TRUE(journal_events_since(mark).empty());
}

// Hiding has two steps, the window itself and its taskbar button, and one record reports both.
// When hide fails the record still says taskbar_hidden true, so the second step ran in spite of
// the first.
TEST_F(MainWindowTest, HideTriesBothStepsAndRecordsEach) {
  struct Case {
    const char* name;
    const char* failing_operation;
    const char* record;
  };
  const Case cases[] = {
      {"both work", nullptr, R"({"name":"main_window_hide_result","hidden":true,"taskbar_hidden":true})"},
      {"hide fails", "hide", R"({"name":"main_window_hide_result","hidden":false,"taskbar_hidden":true})"},
      {"taskbar fails", "set_skip_taskbar",
       R"({"name":"main_window_hide_result","hidden":true,"taskbar_hidden":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = platform::create_webview_window(app, "main", "Murmia");
    const auto handle = *window.hwnd();
    Windows::set_state(handle, {.visible = true, .focused = true});
    if (c.failing_operation) Windows::fail(handle, c.failing_operation, "window operation failed");
    const auto mark = journal_events().size();
    hide_main_window(app);
    EXPECT_EQ(journal_events_since(mark), std::vector<std::string>{c.record});
    // Hiding keeps the window alive, whichever step failed, so that it can be shown again.
    EXPECT_TRUE(platform::is_window(handle));
    close_case(handle);
  }
}

}  // namespace
}  // namespace murmia::lifecycle
